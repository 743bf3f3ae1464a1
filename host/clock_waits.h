// Waits on a clock condition with a sim::Mutex held through a sim::UniqueLock. The predicate is
// annotated TEVO_REQUIRES(mutex) and checked like any code under the lock; the caller must hold
// the mutex, which the condition's waits let go of only while parked. `mutex` is named by the
// annotation only (the lock held through `lock`).
#pragma once

#include "sim/clock_wait.h"
#include "sim/mutex.h"

namespace host {

template <class Pred>
void WaitLocked(sim::ClockCondition& condition, sim::UniqueLock& lock, [[maybe_unused]] sim::Mutex& mutex, Pred pred,
                const char* what) TEVO_REQUIRES(mutex) {
    condition.Wait(lock, pred, what);
}

// False when the time-out passed with pred() still false.
template <class Pred>
bool WaitForLocked(sim::ClockCondition& condition, sim::UniqueLock& lock, [[maybe_unused]] sim::Mutex& mutex,
                   sim::SimClock::duration timeout, Pred pred, const char* what) TEVO_REQUIRES(mutex) {
    return condition.WaitFor(lock, timeout, pred, what);
}

}  // namespace host
