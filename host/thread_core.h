// The state of one thread, shared by its handles and by the thread itself.
#pragma once

#include <atomic>
#include <memory>

#include "host/waitable.h"
#include "sim/sim_clock.h"

namespace host {

struct ThreadCore : WaitCore {
    // A thread the host adopted is running already; one that CreateThread made starts when its
    // own thread runs (held until resumed while `suspendCount` is not zero).
    ThreadCore(DWORD id, bool created, LPTHREAD_START_ROUTINE start = nullptr, LPVOID parameter = nullptr,
               DWORD suspendCount = 0)
        : id(id), start(start), parameter(parameter), created(created), started(!created),
          suspendCount(suspendCount) {}

    // Fixed at creation, read without a lock.
    const DWORD id;
    const LPTHREAD_START_ROUTINE start;
    const LPVOID parameter;
    const bool created;  // started by CreateThread (otherwise a thread the host adopted)

    bool started TEVO_GUARDED_BY(KernelLock());
    bool done TEVO_GUARDED_BY(KernelLock()) = false;
    bool terminateRequested TEVO_GUARDED_BY(KernelLock()) = false;
    bool parked TEVO_GUARDED_BY(KernelLock()) = false;
    bool heldSuspended TEVO_GUARDED_BY(KernelLock()) = false;  // blocked at a kernel-service entry by SuspendThread
    DWORD suspendCount TEVO_GUARDED_BY(KernelLock());
    DWORD exitCode TEVO_GUARDED_BY(KernelLock()) = STILL_ACTIVE;
    int priority TEVO_GUARDED_BY(KernelLock()) = THREAD_PRIORITY_NORMAL_256;
    // Set while a termination or suspension waits for the thread's next kernel-service entry; an
    // atomic, so that a kernel-service entry looks at it without taking the lock.
    std::atomic<bool> attention{false};
    // The thread on the simulation's clock: its waits, sleeps and suspensions park there. Null for
    // the clock's own scheduler thread, which never waits. Set before the core is shared, then
    // read without a lock.
    std::shared_ptr<sim::SimThread> sim;

    bool Signalled() const override TEVO_REQUIRES(KernelLock()) { return done; }
};

std::shared_ptr<ThreadCore> CurrentThreadShared();
// True on a thread CreateThread started: only those can be terminated or suspended, and they stop
// at their next kernel-service entry.
bool CurrentThreadMayBeStopped();
std::shared_ptr<ThreadCore> ThreadCoreOf(HANDLE handle);

}  // namespace host
