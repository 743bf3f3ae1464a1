// System notifications raised through CeEventHasOccurred, recorded for tests and tools, and the
// module calls recorded alongside them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/platform/types.h"

namespace host {

struct Notification {
    LONG code;
    DWORD tick;       // GetTickCount at the call
    DWORD threadId;   // the calling thread
    std::u16string commandLine;
    bool hasCommandLine;  // false for a null command line
};

std::vector<Notification> Notifications();
std::size_t NotificationCount(LONG code);
void ClearNotifications();
// Waits until at least `count` notifications of the code have been recorded; false on time-out.
bool WaitForNotifications(LONG code, std::size_t count, DWORD timeoutMs);

// DisableThreadLibraryCalls: calls so far and the last module named.
std::size_t DisableThreadLibraryCallsCount();
HMODULE LastDisableThreadLibraryCallsModule();

}  // namespace host
