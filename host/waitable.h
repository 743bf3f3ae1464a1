// Waitable kernel objects of the host (events, threads) and the per-thread state every kernel
// service uses. One process-wide lock guards every object's signal state and waiter list, so a
// set, a pulse or a thread's end hands itself to the waiters that are queued at that moment.
// Waits are clock waits of the simulation: a releaser counts its waiter runnable at once, and
// time-outs are in simulated time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/platform/kernel.h"
#include "host/handle_table.h"
#include "sim/mutex.h"
#include "sim/sim_clock.h"

namespace host {

class WaitCore;
struct ThreadCore;

// The lock that guards every WaitCore and ThreadCore state.
sim::Mutex& KernelLock();

// One pending wait of one thread (lives on the waiting thread's stack). Its releaser changes it
// under KernelLock; thread and waitAll are fixed before it is queued.
struct Waiter {
    sim::SimThread* thread = nullptr;  // the waiting thread
    std::uint64_t seq TEVO_GUARDED_BY(KernelLock()) = 0;  // its clock wait, while it is parked
    bool waitAll = false;
    int satisfied TEVO_GUARDED_BY(KernelLock()) = -1;  // wait-any: index of the object that released it
    std::vector<WaitCore*> objects TEVO_GUARDED_BY(KernelLock());
};

// The state of a kernel object, shared by every handle that names it.
class WaitCore {
public:
    virtual ~WaitCore() = default;
    virtual bool Signalled() const TEVO_REQUIRES(KernelLock()) = 0;
    // A wait that this object satisfied takes it (an auto-reset event clears).
    virtual void Acquire() TEVO_REQUIRES(KernelLock()) {}

    // Releases up to `limit` queued wait-any waiters in arrival order and returns how many; wakes
    // wait-all waiters so they look again.
    std::size_t ReleaseWaiters(std::size_t limit) TEVO_REQUIRES(KernelLock());
    void NotifyWaitAll() TEVO_REQUIRES(KernelLock());
    void Enqueue(Waiter* waiter, int index) TEVO_REQUIRES(KernelLock());
    void Remove(Waiter* waiter) TEVO_REQUIRES(KernelLock());
    std::size_t WaiterCount() const TEVO_REQUIRES(KernelLock()) { return waiters_.size(); }

private:
    struct Entry {
        Waiter* waiter;
        int index;
    };
    std::vector<Entry> waiters_ TEVO_GUARDED_BY(KernelLock());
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
void TerminationPoint() TEVO_EXCLUDES(KernelLock());
// The same with KernelLock held through `lock`, which it lets go of while the thread is held.
void TerminationPointLocked(sim::UniqueLock& lock) TEVO_REQUIRES(KernelLock());

// Waits on the given objects; the result is WAIT_OBJECT_0 + index or WAIT_TIMEOUT. `handle` names
// the first object in reports of stalled simulations.
DWORD WaitOnCores(const std::vector<std::shared_ptr<WaitCore>>& cores, bool waitAll, DWORD milliseconds,
                  HANDLE handle = nullptr) TEVO_EXCLUDES(KernelLock());

// Stops the process with a clear message when a kernel wait is made on the clock's scheduler thread.
void RequireClockThread(const ThreadCore& self, const char* what);
// Parks the calling thread (KernelLock held through `lock`, released while parked) until a waker or
// the deadline ends the wait; true on time-out.
bool ParkLocked(sim::UniqueLock& lock, ThreadCore& self, const sim::WaitInfo& info,
                std::optional<sim::SimClock::time_point> deadline) TEVO_REQUIRES(KernelLock());

// The core behind a handle (the pseudo-handle of the current thread included), or null.
std::shared_ptr<WaitCore> WaitCoreOf(HANDLE handle);

}  // namespace host
