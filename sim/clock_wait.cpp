/*
 * Blocks threads in simulated time, either on a condition or for a plain sleep. A waiter is
 * registered with the clock and put on the condition's list, gives up the caller's lock, parks,
 * and then takes itself off the list. Notifiers work from that list and wake each wait by its
 * thread and sequence number. mutex_ guards only the list; the waited-for state stays under the
 * caller's lock.
 */
#include "sim/clock_wait.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

SimThread& ClockCondition::CallingThread() {
    SimThread* self = SimClock::Instance().Self();
    if (self == nullptr) {
        std::fprintf(stderr, "tevo simulation: a wait on the clock's scheduler thread would stop the clock\n");
        std::abort();
    }
    return *self;
}

std::uint64_t ClockCondition::Enlist(SimThread& self, std::optional<SimClock::time_point> deadline,
                                     const char* what) {
    MutexLock guard(mutex_);
    // Blocked before it is on the list, so a notify can never find it still counted runnable.
    const std::uint64_t seq = SimClock::Instance().BeginWait(self, WaitInfo{what, this}, deadline);
    waiters_.push_back(Waiter{&self, seq});
    count_.store(waiters_.size(), std::memory_order_seq_cst);
    return seq;
}

// After a notify the entry is already gone and nothing matches; after a time-out this is what
// removes it. The sequence number ties the removal to this one wait of the thread.
void ClockCondition::Delist(SimThread& self, std::uint64_t seq) {
    MutexLock guard(mutex_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& w) { return w.thread == &self && w.seq == seq; }),
                   waiters_.end());
    count_.store(waiters_.size(), std::memory_order_relaxed);
}

void ClockCondition::NotifyAll() {
    if (count_.load(std::memory_order_seq_cst) == 0) return;
    {
        MutexLock guard(mutex_);
        if (waiters_.empty()) return;
        // The result of Wake does not matter here, since the whole list is emptied either way.
        for (const Waiter& w : waiters_) SimClock::Instance().Wake(*w.thread, w.seq);
        waiters_.clear();
        count_.store(0, std::memory_order_relaxed);
    }
    SimClock::FlushWakesUnlessDeferred();
}

void ClockCondition::NotifyOne() {
    if (count_.load(std::memory_order_seq_cst) == 0) return;
    {
        MutexLock guard(mutex_);
        // The first one still blocked in its wait (one that timed out is skipped).
        while (!waiters_.empty()) {
            const Waiter w = waiters_.front();
            waiters_.erase(waiters_.begin());
            count_.store(waiters_.size(), std::memory_order_relaxed);
            // A wait that has already ended must not use up the single notify, so the loop goes on
            // to the next waiter until one is really woken.
            if (SimClock::Instance().Wake(*w.thread, w.seq)) break;
        }
    }
    // Comes after mutex_ is released, because a woken thread needs that mutex in Delist.
    SimClock::FlushWakesUnlessDeferred();
}

void SleepUntil(SimClock::time_point when, const char* what) {
    SimClock& clock = SimClock::Instance();
    SimThread* self = clock.Self();
    if (self == nullptr) {
        std::fprintf(stderr, "tevo simulation: a sleep on the clock's scheduler thread would stop the clock\n");
        std::abort();
    }
    // A time already reached returns without blocking, so a zero or negative SleepFor does not
    // wait.
    if (clock.Now() >= when) return;
    const std::uint64_t seq = clock.BeginWait(*self, WaitInfo{what}, when);
    clock.Park(*self, seq);
}

void SleepFor(SimClock::duration delay, const char* what) { SleepUntil(SimClock::now() + delay, what); }

}  // namespace sim
