#include <atomic>
#include <chrono>

#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"
#include "sim/sim_clock.h"

namespace {
thread_local DWORD t_lastError = 0;
// Added to the simulated milliseconds; wraps like the device's counter.
std::atomic<DWORD> g_tickOffset{0};

DWORD SimulatedMilliseconds() {
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(sim::SimClock::now().time_since_epoch()).count());
}
}  // namespace

namespace host {

void SetTickCountOrigin(DWORD origin) { g_tickOffset.store(origin - SimulatedMilliseconds()); }

}  // namespace host

// Milliseconds of the simulation's clock; wraps after 49.7 days like the device's counter.
DWORD GetTickCount() { return g_tickOffset.load(std::memory_order_relaxed) + SimulatedMilliseconds(); }

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }
