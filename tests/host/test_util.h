// Waiting for host tests, in simulated time: polls advance the simulation's clock.
#pragma once

#include <chrono>

#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"

namespace hosttest {

// Polls until pred() holds or the simulated deadline passes; returns pred()'s last value.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return sim::PollUntil(pred, timeout);
}

inline sim::SimClock::time_point Now() { return sim::SimClock::now(); }

// Simulated milliseconds since `start`.
inline long long MsSince(sim::SimClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(sim::SimClock::now() - start).count();
}

}  // namespace hosttest
