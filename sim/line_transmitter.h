// A timed transmit queue for models that send on a line (scripted peer, GPS receiver, pty bridge).
// Each queued character takes its frame time (CharacterTime of its own settings) on the clock,
// back to back; at the end of the frame it is handed to `emit` on the transmitter's own thread.
// In paced mode, `hold` is asked before each delivery and the character waits while it says so
// (at most the clock's PacedHoldLimit). The thread sleeps on a condition variable when idle.
//
// Typical use inside an endpoint:
//   LineTransmitter tx_{"gps", clock, [this](const LineChar& c) { EmitCharacter(c); },
//                       [this] { return FarEndHoldsSender(); }};
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "sim/line_clock.h"
#include "sim/line_types.h"

namespace sim {

class LineTransmitter {
public:
    using Emit = std::function<void(const LineChar&)>;
    using Hold = std::function<bool()>;

    LineTransmitter(std::string name, LineClock* clock, Emit emit, Hold hold = {});
    LineTransmitter(const LineTransmitter&) = delete;
    LineTransmitter& operator=(const LineTransmitter&) = delete;
    // Stops the thread; characters not yet delivered are dropped.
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
    // Waits until nothing is pending; false on time-out.
    bool WaitIdle(std::chrono::nanoseconds timeout) const;

private:
    void Run();

    std::string name_;
    LineClock* clock_;
    Emit emit_;
    Hold hold_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;       // wakes the thread
    mutable std::condition_variable idleCv_;   // wakes WaitIdle
    std::deque<LineChar> queue_;
    bool inFlight_ = false;
    bool paused_ = false;
    bool stop_ = false;
    std::uint64_t generation_ = 0;  // bumped by Clear so an in-flight frame is discarded
    std::uint64_t delivered_ = 0;
    std::thread thread_;
};

}  // namespace sim
