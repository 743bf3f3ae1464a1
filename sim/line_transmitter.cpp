/*
 * Sends queued characters one at a time from a thread of its own, each when its frame time on the
 * clock is over. Callers change the queue and flags under mutex_ and signal cv_; Run sleeps on cv_
 * and looks at those flags again after each wait. A character stays at the front of the queue
 * until its frame and any hold are over, which is what lets a pause restart it. emit_ and hold_
 * are called with mutex_ released, so they can take line locks without blocking callers here.
 */
#include "sim/line_transmitter.h"

#include <algorithm>

namespace sim {

namespace {
// Past this much lateness a frame starts afresh instead of catching up back to back.
constexpr auto kCatchUpWindow = std::chrono::milliseconds(20);
// Polls of a busy receiver are spaced 50, 100, 200, 400 and 800 µs apart, then stay at 1 ms.
constexpr auto kFirstHoldSlice = std::chrono::microseconds(50);
constexpr auto kLongestHoldSlice = std::chrono::milliseconds(1);
}  // namespace

LineTransmitter::LineTransmitter(std::string name, LineClock* clock, Emit emit, Hold hold)
    : name_(std::move(name)), clock_(clock), emit_(std::move(emit)), hold_(std::move(hold)) {
    // Started in the body, when every member that Run uses has been constructed.
    thread_ = std::thread([this] { Run(); });
}

LineTransmitter::~LineTransmitter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void LineTransmitter::Queue(const LineChar& ch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(ch);
    }
    cv_.notify_all();
}

void LineTransmitter::Queue(std::span<const std::uint8_t> bytes, const LineSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint8_t b : bytes) {
            LineChar ch;
            ch.bits = b;
            ch.settings = settings;
            queue_.push_back(ch);
        }
    }
    cv_.notify_all();
}

void LineTransmitter::Queue(std::string_view text, const LineSettings& settings) {
    Queue(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), settings);
}

void LineTransmitter::Clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        // The queue may be refilled before Run wakes, so an empty queue alone would not tell it
        // that its frame was dropped; the changed number does.
        ++generation_;
    }
    cv_.notify_all();
    idleCv_.notify_all();
}

void LineTransmitter::SetPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused;
    }
    cv_.notify_all();
}

std::size_t LineTransmitter::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A character being emitted has left the queue but is not yet counted as delivered, so
    // inFlight_ adds it here.
    return queue_.size() + (inFlight_ ? 1 : 0);
}

std::uint64_t LineTransmitter::Delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

bool LineTransmitter::WaitIdle(std::chrono::nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return idleCv_.wait_for(lock, timeout, [&] { return queue_.empty() && !inFlight_; });
}

void LineTransmitter::Run() {
    LineClock& clock = LineClock::Resolve(clock_);
    std::unique_lock<std::mutex> lock(mutex_);
    bool continuous = false;
    LineClock::TimePoint lastEnd{};
    while (!stop_) {
        if (paused_ || queue_.empty()) {
            continuous = false;
            idleCv_.notify_all();
            cv_.wait(lock, [&] { return stop_ || (!paused_ && !queue_.empty()); });
            continue;
        }
        const LineChar ch = queue_.front();
        const std::uint64_t generation = generation_;
        const auto now = LineClock::Now();
        // Back-to-back frames start at the planned end of the last one, so late wake-ups do not
        // add up: after waking 3 ms late, the next 1 ms frames go out at once until the schedule
        // is met.
        const auto start = continuous && now - lastEnd < kCatchUpWindow ? lastEnd : now;
        const auto end = start + clock.ToReal(CharacterTime(ch.settings));
        cv_.wait_until(lock, end, [&] { return stop_ || paused_ || generation_ != generation; });
        if (stop_) break;
        if (paused_ || generation_ != generation) {
            continuous = false;
            continue;
        }
        // Paced mode: wait while the receiver is busy, at most the hold limit.
        bool held = false;
        if (hold_) {
            auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstHoldSlice);
            const auto holdStart = LineClock::Now();
            while (clock.PacingActive()) {
                lock.unlock();
                const bool hold = hold_();
                lock.lock();
                if (!hold || stop_ || paused_ || generation_ != generation) break;
                if (LineClock::Now() - holdStart >= clock.PacedHoldLimit()) break;
                held = true;
                cv_.wait_for(lock, slice, [&] { return stop_ || paused_ || generation_ != generation; });
                slice = std::min<std::chrono::nanoseconds>(slice * 2, kLongestHoldSlice);
            }
            if (stop_) break;
            if (paused_ || generation_ != generation) {
                continuous = false;
                continue;
            }
        }
        queue_.pop_front();
        inFlight_ = true;
        lock.unlock();
        emit_(ch);
        lock.lock();
        inFlight_ = false;
        ++delivered_;
        // After a hold the schedule restarts from the delivery; otherwise the held time could be
        // made up by a burst of following frames.
        lastEnd = held ? LineClock::Now() : end;
        continuous = true;
        if (queue_.empty()) idleCv_.notify_all();
    }
    inFlight_ = false;
    idleCv_.notify_all();
}

}  // namespace sim
