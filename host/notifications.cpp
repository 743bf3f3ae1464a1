#include "host/notifications.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"
#include "sim/clock_wait.h"

namespace host {
namespace {

struct State {
    std::mutex mutex;
    sim::ClockCondition changed;  // a wait on the clock: simulated time goes on meanwhile
    std::vector<Notification> list;
    std::size_t disableCalls = 0;
    HMODULE lastModule = nullptr;
};

State& GetState() {
    static State* state = new State;
    return *state;
}

std::size_t CountLocked(const State& s, LONG code) {
    return static_cast<std::size_t>(
        std::count_if(s.list.begin(), s.list.end(), [code](const Notification& n) { return n.code == code; }));
}

}  // namespace

std::vector<Notification> Notifications() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.list;
}

std::size_t NotificationCount(LONG code) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return CountLocked(s, code);
}

void ClearNotifications() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.list.clear();
}

bool WaitForNotifications(LONG code, std::size_t count, DWORD timeoutMs) {
    State& s = GetState();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.WaitFor(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return CountLocked(s, code) >= count; }, "WaitForNotifications");
}

std::size_t DisableThreadLibraryCallsCount() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.disableCalls;
}

HMODULE LastDisableThreadLibraryCallsModule() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastModule;
}

}  // namespace host

BOOL CeEventHasOccurred(LONG notificationEvent, LPWSTR commandLine) {
    host::TerminationPoint();
    host::Notification n{notificationEvent, GetTickCount(), GetCurrentThreadId(),
                         commandLine != nullptr ? std::u16string(commandLine) : std::u16string(),
                         commandLine != nullptr};
    auto& s = host::GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.list.push_back(std::move(n));
    s.changed.NotifyAll();
    return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    auto& s = host::GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.disableCalls;
    s.lastModule = module;
    return TRUE;
}
