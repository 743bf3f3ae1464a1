// The clock serial lines run on. Line time (what the rate and frame format say a character takes)
// becomes real time through the speed factor: 1 is real time, 10 runs ten times faster, and
// unthrottled moves characters as fast as the receivers take them.
//
// Paced mode: while active, a sender holds a completed character while the receiving UART is
// busy (its interrupt in service, or its receive FIFO at its trigger level with the interrupt
// pending), so a faster-than-real-time transfer never overruns by scheduler luck. A hold lasts at
// most PacedHoldLimit (real time), after which the character is delivered anyway. Overrun and
// line-rate figures are only meaningful in real time with pacing off.
//
// Every model takes a LineClock pointer; null means LineClock::Default(). All members are
// thread-safe; a change applies from the next character a model schedules.
#pragma once

#include <atomic>
#include <chrono>

namespace sim {

class LineClock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Pacing { Auto, On, Off };  // Auto: on unless running in real time

    LineClock() = default;
    LineClock(const LineClock&) = delete;
    LineClock& operator=(const LineClock&) = delete;

    // The process-wide clock used by models given no clock of their own. Real time, pacing Auto.
    static LineClock& Default();
    static LineClock& Resolve(LineClock* clock) { return clock != nullptr ? *clock : Default(); }

    void SetRealTime();
    void SetSpeedFactor(double factor);  // > 0; 1 is real time
    void SetUnthrottled();
    double SpeedFactor() const;          // 0 when unthrottled
    bool IsUnthrottled() const;
    bool IsRealTime() const;

    void SetPacing(Pacing pacing);
    Pacing GetPacing() const;
    bool PacingActive() const;

    void SetPacedHoldLimit(Duration realLimit);
    Duration PacedHoldLimit() const;

    // Shortest real time a receiver time-out (four character times) takes when unthrottled,
    // where line time would otherwise shrink to nothing. Default 1 ms.
    void SetMinimumTimeout(Duration real);
    Duration MinimumTimeout() const;

    // Real time that a span of line time takes at the current speed (0 when unthrottled).
    Duration ToReal(Duration lineTime) const;
    // Same for a time-out: never below MinimumTimeout when unthrottled.
    Duration TimeoutToReal(Duration lineTime) const;

    static TimePoint Now() { return std::chrono::steady_clock::now(); }

private:
    std::atomic<double> factor_{1.0};  // 0: unthrottled
    std::atomic<int> pacing_{static_cast<int>(Pacing::Auto)};
    std::atomic<long long> holdLimitNs_{2'000'000'000};
    std::atomic<long long> minimumTimeoutNs_{1'000'000};
};

}  // namespace sim
