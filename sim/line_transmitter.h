// A timed transmit queue for models that send on a line (scripted peer, GPS receiver, pty bridge).
// Each queued character takes its frame time (CharacterTime of its own settings) in simulated
// time, back to back; at the end of the frame it is handed to `emit` on the clock's scheduler
// thread.
//
// Typical use inside an endpoint:
//   LineTransmitter tx_{[this](const LineChar& c) { EmitCharacter(c); }};
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>

#include "sim/clock_wait.h"
#include "sim/line_types.h"
#include "sim/mutex.h"
#include "sim/sim_timer.h"

namespace sim {

class LineTransmitter {
public:
    using Emit = std::function<void(const LineChar&)>;

    explicit LineTransmitter(Emit emit);
    LineTransmitter(const LineTransmitter&) = delete;
    LineTransmitter& operator=(const LineTransmitter&) = delete;
    // Characters not yet delivered are dropped.
    ~LineTransmitter();

    void Queue(const LineChar& ch);
    void Queue(std::span<const std::uint8_t> bytes, const LineSettings& settings);
    void Queue(std::string_view text, const LineSettings& settings);
    // Drops everything not yet delivered (a character in flight included).
    void Clear();
    // While paused nothing is sent; the queue is kept and the frame in flight restarts on resume.
    void SetPaused(bool paused);

    // Characters queued or in flight.
    std::size_t Pending() const;
    std::uint64_t Delivered() const;
    // Waits (simulated time) until nothing is pending; false on time-out.
    bool WaitIdle(SimClock::duration timeout) const;

private:
    // Starts the frame at the head of the queue at `start`, if there is one and none is on its way.
    void StartLocked(SimClock::time_point start) TEVO_REQUIRES(mutex_);
    void OnFrameEnd();

    Emit emit_;

    mutable Mutex mutex_;
    mutable ClockCondition idle_;
    // The head is the frame on its way while `sending_`.
    std::deque<LineChar> queue_ TEVO_GUARDED_BY(mutex_);
    bool sending_ TEVO_GUARDED_BY(mutex_) = false;
    bool emitting_ TEVO_GUARDED_BY(mutex_) = false;  // the last frame is being handed to the far end
    bool paused_ TEVO_GUARDED_BY(mutex_) = false;
    SimClock::time_point frameEnd_ TEVO_GUARDED_BY(mutex_) = {};
    std::uint64_t delivered_ TEVO_GUARDED_BY(mutex_) = 0;

    Timer timer_{[this] { OnFrameEnd(); }};  // last: cancelled first
};

}  // namespace sim
