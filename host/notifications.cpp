#include "host/notifications.h"

#include <algorithm>
#include <chrono>

#include "driver/platform/kernel.h"
#include "host/clock_waits.h"
#include "host/kernel_objects.h"
#include "sim/mutex.h"

namespace host {
namespace {

struct State {
    sim::Mutex mutex;
    sim::ClockCondition changed;  // waits on mutex, on the clock: simulated time goes on meanwhile
    std::vector<Notification> list TEVO_GUARDED_BY(mutex);
    std::size_t disableCalls TEVO_GUARDED_BY(mutex) = 0;
    HMODULE lastModule TEVO_GUARDED_BY(mutex) = nullptr;
};

State& GetState() {
    static State* state = new State;
    return *state;
}

std::size_t CountLocked(const State& s, LONG code) TEVO_REQUIRES(s.mutex) {
    return static_cast<std::size_t>(
        std::count_if(s.list.begin(), s.list.end(), [code](const Notification& n) { return n.code == code; }));
}

}  // namespace

std::vector<Notification> Notifications() {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    return s.list;
}

std::size_t NotificationCount(LONG code) {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    return CountLocked(s, code);
}

void ClearNotifications() {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    s.list.clear();
}

bool WaitForNotifications(LONG code, std::size_t count, DWORD timeoutMs) {
    State& s = GetState();
    sim::UniqueLock lock(s.mutex);
    return WaitForLocked(
        s.changed, lock, s.mutex, std::chrono::milliseconds(timeoutMs),
        [&]() TEVO_REQUIRES(s.mutex) { return CountLocked(s, code) >= count; }, "WaitForNotifications");
}

std::size_t DisableThreadLibraryCallsCount() {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    return s.disableCalls;
}

HMODULE LastDisableThreadLibraryCallsModule() {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    return s.lastModule;
}

}  // namespace host

BOOL CeEventHasOccurred(LONG notificationEvent, LPWSTR commandLine) {
    host::TerminationPoint();
    host::Notification n{notificationEvent, GetTickCount(), GetCurrentThreadId(),
                         commandLine != nullptr ? std::u16string(commandLine) : std::u16string(),
                         commandLine != nullptr};
    auto& s = host::GetState();
    sim::MutexLock lock(s.mutex);
    s.list.push_back(std::move(n));
    s.changed.NotifyAll();
    return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    auto& s = host::GetState();
    sim::MutexLock lock(s.mutex);
    ++s.disableCalls;
    s.lastModule = module;
    return TRUE;
}
