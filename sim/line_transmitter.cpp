/*
 * Paces a queue of characters with one timer, armed for the end of the head frame. Queueing and
 * resuming go through StartLocked, which starts a frame only when none is running; OnFrameEnd pops
 * that frame, starts the next and hands the popped one to emit_, so the chain runs on until the
 * queue is empty or paused.
 */
#include "sim/line_transmitter.h"

#include <algorithm>

namespace sim {

LineTransmitter::LineTransmitter(Emit emit) : emit_(std::move(emit)) {}

LineTransmitter::~LineTransmitter() = default;

void LineTransmitter::StartLocked(SimClock::time_point start) {
    if (sending_ || paused_ || queue_.empty()) return;
    sending_ = true;
    // At 9600 8N1 a frame is 10 bits, so it ends about 1.04 ms after start. A non-positive rate
    // gives a zero time and the frame ends at start.
    frameEnd_ = start + CharacterTime(queue_.front().settings);
    timer_.ArmAt(frameEnd_);
}

void LineTransmitter::Queue(const LineChar& ch) {
    MutexLock lock(mutex_);
    queue_.push_back(ch);
    StartLocked(SimClock::now());
}

void LineTransmitter::Queue(std::span<const std::uint8_t> bytes, const LineSettings& settings) {
    MutexLock lock(mutex_);
    for (std::uint8_t b : bytes) {
        LineChar ch;
        ch.bits = b;
        ch.settings = settings;
        queue_.push_back(ch);
    }
    StartLocked(SimClock::now());
}

void LineTransmitter::Queue(std::string_view text, const LineSettings& settings) {
    Queue(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), settings);
}

// A frame already popped and inside emit_ is not recalled: emitting_ stays true, so WaitIdle holds
// until OnFrameEnd finishes.
void LineTransmitter::Clear() {
    MutexLock lock(mutex_);
    queue_.clear();
    if (sending_) timer_.Cancel();
    sending_ = false;
    idle_.NotifyAll();
}

void LineTransmitter::SetPaused(bool paused) {
    MutexLock lock(mutex_);
    paused_ = paused;
    if (paused && sending_) {
        timer_.Cancel();
        sending_ = false;
    }
    StartLocked(SimClock::now());
}

std::size_t LineTransmitter::Pending() const {
    MutexLock lock(mutex_);
    return queue_.size() + (emitting_ ? 1 : 0);
}

std::uint64_t LineTransmitter::Delivered() const {
    MutexLock lock(mutex_);
    return delivered_;
}

bool LineTransmitter::WaitIdle(SimClock::duration timeout) const {
    UniqueLock lock(mutex_);
    return idle_.WaitFor(
        lock, timeout, [&]() TEVO_REQUIRES(mutex_) { return queue_.empty() && !emitting_; }, "line transmitter idle");
}

void LineTransmitter::OnFrameEnd() {
    LineChar ch;
    {
        MutexLock lock(mutex_);
        const SimClock::time_point now = SimClock::now();
        // Cleared, paused or restarted since this event was armed.
        if (!sending_ || queue_.empty() || now < frameEnd_) return;
        ch = queue_.front();
        queue_.pop_front();
        sending_ = false;
        // Set before the lock is dropped, so Pending and WaitIdle still count the popped frame
        // while emit_ runs without the lock.
        emitting_ = true;
        ++delivered_;
        StartLocked(std::max(frameEnd_, now));
    }
    emit_(ch);
    MutexLock lock(mutex_);
    emitting_ = false;
    if (queue_.empty()) idle_.NotifyAll();
}

}  // namespace sim
