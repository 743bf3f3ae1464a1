/*
 * Keeps a separate last-error code for each thread and derives the millisecond tick count from the
 * steady clock.
 */
#include <chrono>

#include "driver/platform/kernel.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetTickCount() {
    using namespace std::chrono;
    // Wraps after 49.7 days like the device's counter.
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }
