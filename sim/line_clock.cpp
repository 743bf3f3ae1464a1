/*
 * Turns line time into real time through one atomic speed factor, in which 0 means unthrottled.
 * The speed setters write that factor; the conversions and the automatic pacing choice read it.
 * Callers need no lock, since each setting is an atomic of its own, but two settings changed
 * together are not seen as one step.
 */
#include "sim/line_clock.h"

#include <algorithm>
#include <cmath>

namespace sim {

LineClock& LineClock::Default() {
    // Never destroyed: model threads may still read it while the process exits.
    static LineClock* clock = new LineClock;
    return *clock;
}

void LineClock::SetRealTime() { factor_.store(1.0); }

void LineClock::SetSpeedFactor(double factor) {
    // Zero, negative, infinite and NaN factors leave the speed unchanged, so 0 enters only through
    // SetUnthrottled.
    if (factor > 0.0 && std::isfinite(factor)) factor_.store(factor);
}

void LineClock::SetUnthrottled() { factor_.store(0.0); }

double LineClock::SpeedFactor() const { return factor_.load(); }
bool LineClock::IsUnthrottled() const { return factor_.load() == 0.0; }
bool LineClock::IsRealTime() const { return factor_.load() == 1.0; }

void LineClock::SetPacing(Pacing pacing) { pacing_.store(static_cast<int>(pacing)); }
LineClock::Pacing LineClock::GetPacing() const { return static_cast<Pacing>(pacing_.load()); }

bool LineClock::PacingActive() const {
    switch (GetPacing()) {
        case Pacing::On: return true;
        case Pacing::Off: return false;
        case Pacing::Auto: break;
    }
    return !IsRealTime();
}

void LineClock::SetPacedHoldLimit(Duration realLimit) { holdLimitNs_.store(std::max<long long>(0, realLimit.count())); }
LineClock::Duration LineClock::PacedHoldLimit() const { return Duration(holdLimitNs_.load()); }

void LineClock::SetMinimumTimeout(Duration real) { minimumTimeoutNs_.store(std::max<long long>(0, real.count())); }
LineClock::Duration LineClock::MinimumTimeout() const { return Duration(minimumTimeoutNs_.load()); }

LineClock::Duration LineClock::ToReal(Duration lineTime) const {
    // Read once, so the zero test and the division use the same value even if another thread
    // changes the speed; at factor 10, 1,041,667 ns becomes 104,167 ns.
    const double factor = factor_.load();
    if (factor == 0.0) return Duration(0);
    if (factor == 1.0) return lineTime;
    return Duration(static_cast<long long>(std::llround(static_cast<double>(lineTime.count()) / factor)));
}

LineClock::Duration LineClock::TimeoutToReal(Duration lineTime) const {
    if (IsUnthrottled()) return MinimumTimeout();
    return ToReal(lineTime);
}

}  // namespace sim
