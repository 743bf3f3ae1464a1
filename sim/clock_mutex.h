// A recursive mutex whose contention is a clock wait: a thread that finds it owned counts as
// blocked until the owner hands it over, so virtual time moves on while it waits and never jumps
// past the hand-over. Uncontended locking is one atomic operation. Small and trivially placed, so
// the host can build its critical sections on it. ThreadSanitizer sees it as a mutex (lock-order
// checks included).
//
// Must not be contended on the clock's scheduler thread (it aborts there: the clock would stop).
// It carries no lock annotations: it is recursive, which clang's analysis cannot express.
#pragma once

#include <atomic>
#include <cstdint>

#include "sim/mutex.h"

namespace sim {

class ClockMutex {
public:
    ClockMutex();
    ~ClockMutex();
    ClockMutex(const ClockMutex&) = delete;
    ClockMutex& operator=(const ClockMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    // True when the calling thread holds it.
    bool HeldByCaller() const;

    struct Waiter;

private:
    // Guards every clock mutex's waiter list; contention is rare and brief.
    static Mutex& ContentionLock();
    void LockContended(std::uintptr_t self) TEVO_EXCLUDES(ContentionLock());
    void UnlockContended(std::uintptr_t self) TEVO_EXCLUDES(ContentionLock());

    // The owner's token, with kWaitersBit set while threads wait for it.
    std::atomic<std::uintptr_t> owner_{0};
    unsigned depth_ = 0;  // touched by the owner only
    Waiter* waiters_ TEVO_GUARDED_BY(ContentionLock()) = nullptr;  // first come first served
};

}  // namespace sim
