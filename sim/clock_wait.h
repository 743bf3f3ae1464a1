// Waits on the simulation's clock for code outside the host: a condition variable whose waits
// count the thread as blocked (a notify counts it runnable at once) and whose time-outs are in
// simulated time, sleeps, and polling with a deadline. Waits must not be made on the clock's
// scheduler thread (an event that waits would stop the clock); they abort there.
//
//   sim::UniqueLock lock(mutex_);
//   bool sent = idle_.WaitFor(lock, 2s, [&]() TEVO_REQUIRES(mutex_) { return queue_.empty(); }, "transmitter idle");
//
// The waits take the caller's lock holder (sim::UniqueLock or std::unique_lock) and return with it
// held, letting go of it only while parked. The predicate runs with the caller's lock held; it may
// be annotated TEVO_REQUIRES(that lock) so that the analysis checks its body like any code under
// the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/mutex.h"
#include "sim/sim_clock.h"

namespace sim {

class ClockCondition {
public:
    ClockCondition() = default;
    ClockCondition(const ClockCondition&) = delete;
    ClockCondition& operator=(const ClockCondition&) = delete;

    // Call after changing, under the waiters' lock, what they wait for.
    void NotifyAll();
    void NotifyOne();

    template <class Lock, class Pred>
    void Wait(Lock& lock, Pred pred, const char* what = "a condition of the simulation") {
        while (!Check(pred)) WaitOnce(lock, std::nullopt, what);
    }

    // False when the deadline passed with pred() still false.
    template <class Lock, class Pred>
    bool WaitUntil(Lock& lock, SimClock::time_point deadline, Pred pred,
                   const char* what = "a condition of the simulation") {
        while (!Check(pred)) {
            if (SimClock::now() >= deadline) return Check(pred);
            WaitOnce(lock, deadline, what);
        }
        return true;
    }

    template <class Lock, class Pred>
    bool WaitFor(Lock& lock, SimClock::duration timeout, Pred pred,
                 const char* what = "a condition of the simulation") {
        return WaitUntil(lock, SimClock::now() + timeout, pred, what);
    }

private:
    // With the caller's lock held: the calling thread is blocked and on the list.
    std::uint64_t Enlist(SimThread& self, std::optional<SimClock::time_point> deadline, const char* what);
    // After Park: off the list, if a notify did not take it off.
    void Delist(SimThread& self, std::uint64_t seq);

    // Runs the predicate, whose lock the caller holds through the holder. Not analysed: the
    // analysis cannot tie the holder to the lock that the predicate's annotation names.
    template <class Pred>
    static bool Check(Pred& pred) TEVO_NO_THREAD_SAFETY_ANALYSIS {
        return pred();
    }

    // The standard holder underneath, whose letting go and taking again the analysis need not see:
    // to the caller the lock stays held through the wait.
    static std::unique_lock<std::mutex>& Holder(UniqueLock& lock) { return lock.Native(); }
    template <class Lock>
    static Lock& Holder(Lock& lock) { return lock; }

    template <class Lock>
    void WaitOnce(Lock& lock, std::optional<SimClock::time_point> deadline, const char* what) {
        SimThread& self = CallingThread();
        const std::uint64_t seq = Enlist(self, deadline, what);
        Holder(lock).unlock();
        SimClock::Instance().Park(self, seq);
        Delist(self, seq);
        Holder(lock).lock();
    }

    static SimThread& CallingThread();

    struct Waiter {
        SimThread* thread;
        std::uint64_t seq;
    };
    Mutex mutex_;
    std::vector<Waiter> waiters_ TEVO_GUARDED_BY(mutex_);
    // waiters_.size(), read without the lock so that a notify with nobody waiting costs nothing.
    // A waiter enlists under the caller's lock before it checks again, so a notifier that changed
    // the state under that lock sees it counted.
    std::atomic<std::size_t> count_{0};
};

// Sleeps in simulated time.
void SleepUntil(SimClock::time_point when, const char* what = "sleep");
void SleepFor(SimClock::duration delay, const char* what = "sleep");

// Polls `done` every `step` of simulated time until it holds or `timeout` has passed; returns its
// last value.
template <class Pred>
bool PollUntil(Pred done, SimClock::duration timeout,
               SimClock::duration step = std::chrono::milliseconds(1)) {
    const SimClock::time_point deadline = SimClock::now() + timeout;
    while (!done()) {
        const SimClock::time_point now = SimClock::now();
        if (now >= deadline) return done();
        SleepFor(std::min<SimClock::duration>(step, deadline - now), "polling");
    }
    return true;
}

}  // namespace sim
