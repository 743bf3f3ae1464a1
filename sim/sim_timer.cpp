/*
 * Forwards each timer operation to the process's clock, passing the shared core that holds the
 * timer's state.
 */
#include "sim/sim_timer.h"

namespace sim {

Timer::Timer(std::function<void()> fire) : core_(std::make_shared<TimerCore>()) { core_->fire = std::move(fire); }

Timer::~Timer() { SimClock::Instance().ReleaseTimer(*core_); }

void Timer::ArmAt(SimClock::time_point when) {
    SimClock::Instance().ArmTimer(core_, when.time_since_epoch().count());
}

void Timer::ArmAfter(SimClock::duration delay) {
    SimClock& clock = SimClock::Instance();
    // The delay becomes an absolute time here: at 1000 ns, a delay of 500 arms for 1500.
    clock.ArmTimer(core_, (clock.Now() + delay).time_since_epoch().count());
}

void Timer::Cancel() { SimClock::Instance().CancelTimer(*core_); }

bool Timer::Armed() const { return SimClock::Instance().TimerArmed(*core_, nullptr); }

std::optional<SimClock::time_point> Timer::Deadline() const {
    std::int64_t at = 0;
    // An unarmed timer yields nothing, so 0 is not mistaken for a time.
    if (!SimClock::Instance().TimerArmed(*core_, &at)) return std::nullopt;
    return SimClock::time_point(SimClock::duration(at));
}

}  // namespace sim
