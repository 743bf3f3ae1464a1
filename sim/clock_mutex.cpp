#include "sim/clock_mutex.h"

#include <cstdio>
#include <cstdlib>

#include "sim/sim_clock.h"
#include "sim/tsan_annotations.h"

namespace sim {

namespace {

constexpr std::uintptr_t kWaitersBit = 1;

// Each thread's token is the address of a thread-local object: unique among live threads and even.
alignas(8) thread_local char t_token;
std::uintptr_t Token() { return reinterpret_cast<std::uintptr_t>(&t_token); }

}  // namespace

Mutex& ClockMutex::ContentionLock() {
    // Never destroyed: threads may contend while the process exits.
    static Mutex* lock = new Mutex;
    return *lock;
}

struct ClockMutex::Waiter {
    SimThread* thread;
    std::uint64_t seq;
    std::uintptr_t token;
    Waiter* next;
    bool granted;
};

ClockMutex::ClockMutex() { TEVO_TSAN_MUTEX_CREATE(this); }

ClockMutex::~ClockMutex() { TEVO_TSAN_MUTEX_DESTROY(this); }

bool ClockMutex::HeldByCaller() const { return (owner_.load(std::memory_order_relaxed) & ~kWaitersBit) == Token(); }

void ClockMutex::lock() {
    const std::uintptr_t self = Token();
    SimClock::Instance().Self();  // a thread that takes a clock mutex takes part in the simulation
    TEVO_TSAN_PRE_LOCK(this, 0);
    if ((owner_.load(std::memory_order_relaxed) & ~kWaitersBit) == self) {
        ++depth_;
    } else {
        std::uintptr_t expected = 0;
        if (!owner_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
            // The slow path is ordinary code for ThreadSanitizer: its own locks and the clock.
            TEVO_TSAN_PRE_DIVERT(this);
            LockContended(self);
            TEVO_TSAN_POST_DIVERT(this);
        }
        depth_ = 1;
    }
    TEVO_TSAN_POST_LOCK(this, 0);
}

bool ClockMutex::try_lock() {
    const std::uintptr_t self = Token();
    SimClock::Instance().Self();
    TEVO_TSAN_PRE_LOCK(this, TEVO_TSAN_TRY_LOCK);
    bool locked = true;
    if ((owner_.load(std::memory_order_relaxed) & ~kWaitersBit) == self) {
        ++depth_;
    } else {
        std::uintptr_t expected = 0;
        locked = owner_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed);
        if (locked) depth_ = 1;
    }
    TEVO_TSAN_POST_LOCK(this, locked ? TEVO_TSAN_TRY_LOCK : TEVO_TSAN_TRY_LOCK | TEVO_TSAN_TRY_LOCK_FAILED);
    return locked;
}

void ClockMutex::unlock() {
    const std::uintptr_t self = Token();
    TEVO_TSAN_PRE_UNLOCK(this);
    if (--depth_ == 0) {
        std::uintptr_t expected = self;
        if (!owner_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) {
            TEVO_TSAN_PRE_DIVERT(this);
            UnlockContended(self);
            TEVO_TSAN_POST_DIVERT(this);
        }
    }
    TEVO_TSAN_POST_UNLOCK(this);
}

void ClockMutex::LockContended(std::uintptr_t self) {
    SimClock& clock = SimClock::Instance();
    SimThread* me = clock.Self();
    if (me == nullptr) {
        std::fprintf(stderr, "tevo simulation: the clock's scheduler thread waits for a lock; the clock would stop\n");
        std::abort();
    }
    UniqueLock guard(ContentionLock());
    for (;;) {
        std::uintptr_t seen = owner_.load(std::memory_order_relaxed);
        if (seen == 0) {
            const std::uintptr_t mine = self | (waiters_ != nullptr ? kWaitersBit : 0);
            if (owner_.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) return;
            continue;
        }
        // With the bit set the owner's release takes the slow path and hands the mutex over.
        if ((seen & kWaitersBit) == 0 &&
            !owner_.compare_exchange_strong(seen, seen | kWaitersBit, std::memory_order_relaxed)) {
            continue;
        }
        Waiter waiter{me, 0, self, nullptr, false};
        waiter.seq = clock.BeginWait(*me, WaitInfo{"a critical section", this}, std::nullopt);
        Waiter** tail = &waiters_;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = &waiter;
        guard.unlock();
        clock.Park(*me, waiter.seq);
        guard.lock();
        if (waiter.granted) return;
        // Woken without the hand-over (a stray wake-up): off the list, and try again.
        for (Waiter** link = &waiters_; *link != nullptr; link = &(*link)->next) {
            if (*link == &waiter) {
                *link = waiter.next;
                break;
            }
        }
    }
}

void ClockMutex::UnlockContended(std::uintptr_t self) {
    (void)self;
    Waiter* next;
    {
        MutexLock guard(ContentionLock());
        next = waiters_;
        if (next == nullptr) {
            owner_.store(0, std::memory_order_release);
            return;
        }
        waiters_ = next->next;
        // Handed straight to the first waiter, which counts as runnable from here on.
        owner_.store(next->token | (waiters_ != nullptr ? kWaitersBit : 0), std::memory_order_release);
        next->granted = true;
        SimClock::Instance().Wake(*next->thread, next->seq);
    }
    SimClock::FlushWakesUnlessDeferred();
}

}  // namespace sim
