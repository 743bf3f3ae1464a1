// The state of one thread, shared by its handles and by the thread itself.
#pragma once

#include <atomic>
#include <memory>

#include "host/waitable.h"
#include "sim/sim_clock.h"

namespace host {

struct ThreadCore : WaitCore {
    // Fields below are guarded by KernelLock, except id, start and parameter (fixed at creation).
    DWORD id = 0;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    bool created = false;  // started by CreateThread (otherwise a thread the host adopted)
    bool started = false;
    bool done = false;
    bool terminateRequested = false;
    bool parked = false;
    bool heldSuspended = false;  // blocked at a kernel-service entry by SuspendThread
    DWORD suspendCount = 0;
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL_256;
    // Set while a termination or suspension waits for the thread's next kernel-service entry.
    std::atomic<bool> attention{false};
    // The thread on the simulation's clock: its waits, sleeps and suspensions park there. Null for
    // the clock's own scheduler thread, which never waits.
    std::shared_ptr<sim::SimThread> sim;

    bool Signalled() const override { return done; }
};

std::shared_ptr<ThreadCore> CurrentThreadShared();
// True on a thread CreateThread started: only those can be terminated or suspended, and they stop
// at their next kernel-service entry.
bool CurrentThreadMayBeStopped();
std::shared_ptr<ThreadCore> ThreadCoreOf(HANDLE handle);

}  // namespace host
