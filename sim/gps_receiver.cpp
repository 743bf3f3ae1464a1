/*
 * Simulates a receiver that runs its own clocked thread: Run sleeps until the start-up text or the
 * next second is due, and TickLocked turns a due second into a pulse and two fix sentences.
 * Sentences pass through SendLocked into the transmitter, which puts them on the line one
 * character at a time. mutex_ guards the settings, schedule and counters, and every setter that
 * can move a deadline notifies cv_ so that Run works it out again. The pulse callback has its own
 * mutex and runs with mutex_ released, because it leads into code that may call back here.
 */
#include "sim/gps_receiver.h"

#include "sim/nmea.h"

namespace sim {

namespace {
// Sentences kept for observation; older ones are dropped.
constexpr std::size_t kSentenceLog = 1024;
// A second whose fixes find this many characters still waiting is skipped: the line is slower
// than the cadence (a 9600 receiver at a very high speed factor).
constexpr std::size_t kBacklogLimit = 512;
}  // namespace

GpsReceiver::GpsReceiver(LineClock* clock, double baud)
    : clock_(clock),
      tx_("gps", clock, [this](const LineChar& c) { EmitCharacter(c); },
          [this] { return FarEndHoldsSender(); }),
      baud_(baud) {
    // Started in the body, once every member that Run uses has been initialised.
    thread_ = std::thread([this] { Run(); });
}

GpsReceiver::~GpsReceiver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under mutex_, so the thread cannot test stop_, miss the notification and then sleep
        // for good. The transmitter is cleared only after the join, when Run can queue nothing
        // more.
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    tx_.Clear();
    DisconnectLine();
}

void GpsReceiver::SetBaudRate(double baud) {
    std::lock_guard<std::mutex> lock(mutex_);
    baud_ = baud;
}

double GpsReceiver::BaudRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return baud_;
}

void GpsReceiver::SetPresence(Presence presence) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        presence_ = presence;
    }
    // Power and schedule are left alone. A text that falls due while Silent is dropped, but one
    // pending while Absent stays due and goes out once the receiver is Present.
    if (presence != Presence::Present) tx_.Clear();
    cv_.notify_all();
}

GpsReceiver::Presence GpsReceiver::GetPresence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presence_;
}

void GpsReceiver::SetPulseOutput(PulseOutput output) {
    // Waits for a pulse in progress, so the old callback is not running once this returns. For the
    // same reason the callback itself must not call this.
    std::lock_guard<std::mutex> lock(pulseMutex_);
    pulse_ = std::move(output);
}

void GpsReceiver::SetSecondLength(Duration real) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        secondOverride_ = real;
        // Restarts the running second; otherwise a shorter length would take hold only after the
        // old deadline.
        if (powered_) nextTick_ = Clock::now() + SecondLengthLocked();
    }
    cv_.notify_all();
}

GpsReceiver::Duration GpsReceiver::SecondLength() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SecondLengthLocked();
}

GpsReceiver::Duration GpsReceiver::SecondLengthLocked() const {
    if (secondOverride_.count() > 0) return secondOverride_;
    const LineClock& clock = LineClock::Resolve(clock_);
    if (clock.IsUnthrottled()) return kUnthrottledSecond;
    const Duration real = clock.ToReal(std::chrono::seconds(1));
    // A length that rounds to zero would leave nextTick_ standing still and make Run spin, so the
    // unthrottled length replaces it.
    return real.count() > 0 ? real : kUnthrottledSecond;
}

void GpsReceiver::SetAutoCadence(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        autoCadence_ = on;
        if (on && powered_) nextTick_ = Clock::now() + SecondLengthLocked();
    }
    cv_.notify_all();
}

void GpsReceiver::SetPowered(bool powered) {
    bool dropOutput = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Repeating the current state neither counts as a power-on nor restarts the text and
        // cadence.
        if (powered == powered_) return;
        powered_ = powered;
        if (powered) {
            ++powerOns_;
            const auto now = Clock::now();
            textDue_ = true;
            textAt_ = now + kStartupDelay;
            nextTick_ = now + SecondLengthLocked();
        } else {
            textDue_ = false;
            dropOutput = true;
        }
    }
    // A receiver that loses power stops mid-sentence.
    if (dropOutput) tx_.Clear();
    cv_.notify_all();
}

bool GpsReceiver::Powered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return powered_;
}

void GpsReceiver::SendLocked(const std::string& sentence) {
    if (presence_ != Presence::Present) return;
    tx_.Queue(sentence, Settings(baud_));
    sentences_.push_back(sentence);
    if (sentences_.size() > kSentenceLog) sentences_.erase(sentences_.begin());
}

bool GpsReceiver::TickLocked() {
    if (!powered_ || presence_ == Presence::Absent) return false;
    ++pulses_;
    // The index advances in silent and skipped seconds too, so fix numbers keep step with the
    // pulses. It is not reset at power-on.
    const std::uint32_t n = fixIndex_++;
    if (presence_ == Presence::Present && tx_.Pending() < kBacklogLimit) {
        ++fixSeconds_;
        SendLocked(nmea::Gga(n));
        SendLocked(nmea::Rmc(n));
    }
    return true;
}

void GpsReceiver::GivePulse() {
    // Held across both calls, so SetPulseOutput cannot swap the callback between high and low.
    std::lock_guard<std::mutex> lock(pulseMutex_);
    if (!pulse_) return;
    pulse_(true);
    pulse_(false);
}

void GpsReceiver::TickSecond() {
    bool pulse;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pulse = TickLocked();
    }
    if (pulse) GivePulse();
}

void GpsReceiver::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const bool active = powered_ && presence_ != Presence::Absent;
        if (!active || (!textDue_ && !autoCadence_)) {
            cv_.wait(lock);
            continue;
        }
        auto deadline = Clock::time_point::max();
        if (textDue_) deadline = textAt_;
        if (autoCadence_ && nextTick_ < deadline) deadline = nextTick_;
        if (Clock::now() < deadline) {
            cv_.wait_until(lock, deadline);
            continue;  // re-evaluate: power, presence or settings may have changed
        }
        const auto now = Clock::now();
        if (textDue_ && now >= textAt_) {
            textDue_ = false;
            if (presence_ == Presence::Present) {
                ++texts_;
                SendLocked(nmea::TextSentence());
            }
        }
        if (autoCadence_ && now >= nextTick_) {
            const Duration second = SecondLengthLocked();
            // Stepping from the old deadline keeps small delays from adding up. With 10 ms
            // seconds, a tick due at 100 and run at 104 is followed by 110; one run at 125 is
            // followed by 135.
            nextTick_ += second;
            // Far behind (a stalled host): resume the cadence from now rather than catching up.
            if (nextTick_ < now) nextTick_ = now + second;
            if (TickLocked()) {
                lock.unlock();
                GivePulse();
                lock.lock();
            }
        }
    }
}

void GpsReceiver::OnLineCharacter(const LineChar&) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
}

std::uint64_t GpsReceiver::PowerOns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return powerOns_;
}

std::uint64_t GpsReceiver::TextSentences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

std::uint64_t GpsReceiver::FixSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fixSeconds_;
}

std::uint64_t GpsReceiver::SentencesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // One text per start-up and two fixes per second: 1 text and 3 fix seconds make 7. Unlike the
    // stored list, this total is not capped.
    return texts_ + 2 * fixSeconds_;
}

std::uint64_t GpsReceiver::Pulses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pulses_;
}

std::uint64_t GpsReceiver::CharactersSent() const { return tx_.Delivered(); }

std::uint64_t GpsReceiver::CharactersReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> GpsReceiver::Sentences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentences_;
}

}  // namespace sim
