// Waitable kernel objects of the host (events, threads) and the per-thread state every kernel
// service uses. One process-wide lock guards every object's signal state and waiter list, so a
// set, a pulse or a thread's end hands itself to the waiters that are queued at that moment.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/platform/kernel.h"
#include "host/handle_table.h"

namespace host {

class WaitCore;
struct ThreadCore;

// The lock that guards every WaitCore and ThreadCore state.
std::mutex& KernelLock();

// One pending wait of one thread (lives on the waiting thread's stack).
struct Waiter {
    std::condition_variable* cv = nullptr;  // the waiting thread's own condition
    bool waitAll = false;
    int satisfied = -1;  // wait-any: index of the object that released it
    std::vector<WaitCore*> objects;
};

// The state of a kernel object, shared by every handle that names it.
class WaitCore {
public:
    virtual ~WaitCore() = default;
    // Both run under KernelLock.
    virtual bool Signalled() const = 0;
    // A wait that this object satisfied takes it (an auto-reset event clears).
    virtual void Acquire() {}

    // Under KernelLock: releases up to `limit` queued wait-any waiters in arrival order and returns
    // how many; wakes wait-all waiters so they look again.
    std::size_t ReleaseWaiters(std::size_t limit);
    void NotifyWaitAll();
    void Enqueue(Waiter* waiter, int index);
    void Remove(Waiter* waiter);
    std::size_t WaiterCount() const { return waiters_.size(); }

private:
    struct Entry {
        Waiter* waiter;
        int index;
    };
    std::vector<Entry> waiters_;
};

// A handle whose object can be waited on.
class WaitableObject : public HandleObject {
public:
    bool IsWaitable() const override { return true; }
    virtual std::shared_ptr<WaitCore> Core() const = 0;
};

// The calling thread's state (created on first use for threads the host did not start).
ThreadCore& CurrentThread();

// Every kernel service calls this at its entry: a thread that was terminated is parked for good
// here, a suspended one waits until it is resumed.
void TerminationPoint();
void TerminationPointLocked(std::unique_lock<std::mutex>& lock);

// Waits on the given objects; the result is WAIT_OBJECT_0 + index or WAIT_TIMEOUT.
DWORD WaitOnCores(const std::vector<std::shared_ptr<WaitCore>>& cores, bool waitAll, DWORD milliseconds);

// The core behind a handle (the pseudo-handle of the current thread included), or null.
std::shared_ptr<WaitCore> WaitCoreOf(HANDLE handle);

}  // namespace host
