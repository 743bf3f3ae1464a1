// A timed event of a model on the simulation's clock: armed for a time, it runs its callback on
// the clock's scheduler thread when the time comes. Arming again replaces the earlier time;
// cancelling (or destroying the timer) means the callback does not run for that arming.
//
//   Timer frameEnd_{[this] { OnFrameEnd(); }};
//   frameEnd_.ArmAfter(CharacterTime(settings));
//
// The destructor waits for a callback that is running on another thread, so a model must not
// destroy its timers while it holds a lock their callbacks take.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "sim/sim_clock.h"

namespace sim {

class Timer {
public:
    explicit Timer(std::function<void()> fire);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void ArmAt(SimClock::time_point when);
    void ArmAfter(SimClock::duration delay);
    void Cancel();
    bool Armed() const;
    // The time it is armed for.
    std::optional<SimClock::time_point> Deadline() const;

private:
    std::shared_ptr<TimerCore> core_;
};

}  // namespace sim
