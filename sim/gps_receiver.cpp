/*
 * Plays the receiver's side of the serial line: power-on arms a start-up timer for the text
 * sentence and a repeating one for the seconds. Each second, from the timer or from TickSecond,
 * goes through TickLocked, which counts it and queues the fixes, and then through GivePulse.
 * Settings and counters share mutex_, which is released before the pulse callback runs. The timers
 * are re-armed or cancelled by ReplanLocked whenever power, presence or cadence changes.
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

GpsReceiver::GpsReceiver(double baud) : tx_([this](const LineChar& c) { EmitCharacter(c); }), baud_(baud) {}

GpsReceiver::~GpsReceiver() {
    tx_.Clear();
    DisconnectLine();
}

// The rate is read when a sentence is queued, so a change applies from the next sentence on.
void GpsReceiver::SetBaudRate(double baud) {
    MutexLock lock(mutex_);
    baud_ = baud;
}

double GpsReceiver::BaudRate() const {
    MutexLock lock(mutex_);
    return baud_;
}

void GpsReceiver::SetPresence(Presence presence) {
    {
        MutexLock lock(mutex_);
        presence_ = presence;
        ReplanLocked();
    }
    // Turning Silent or Absent also drops what is still queued, not just later sentences.
    if (presence != Presence::Present) tx_.Clear();
}

GpsReceiver::Presence GpsReceiver::GetPresence() const {
    MutexLock lock(mutex_);
    return presence_;
}

void GpsReceiver::SetPulseOutput(PulseOutput output) {
    MutexLock lock(pulseMutex_);
    pulse_ = std::move(output);
}

void GpsReceiver::SetSecondLength(Duration length) {
    MutexLock lock(mutex_);
    secondOverride_ = length;
    // The running second starts afresh, so the next tick is one full new length from now.
    if (powered_) nextTick_ = SimClock::now() + SecondLengthLocked();
    ReplanLocked();
}

GpsReceiver::Duration GpsReceiver::SecondLength() const {
    MutexLock lock(mutex_);
    return SecondLengthLocked();
}

GpsReceiver::Duration GpsReceiver::SecondLengthLocked() const {
    // Negative lengths fall back to kSecond just as zero does.
    return secondOverride_.count() > 0 ? secondOverride_ : kSecond;
}

void GpsReceiver::ReplanLocked() {
    if (powered_ && presence_ != Presence::Absent && autoCadence_) {
        second_.ArmAt(nextTick_);
    } else {
        second_.Cancel();
    }
}

void GpsReceiver::SetAutoCadence(bool on) {
    MutexLock lock(mutex_);
    autoCadence_ = on;
    // nextTick_ stood still while the cadence was off; without a new start the timer would be
    // armed for a time long past.
    if (on && powered_) nextTick_ = SimClock::now() + SecondLengthLocked();
    ReplanLocked();
}

void GpsReceiver::SetPowered(bool powered) {
    bool dropOutput = false;
    {
        MutexLock lock(mutex_);
        // Repeating the present state must not count as another power-on or restart the start-up
        // delay.
        if (powered == powered_) return;
        powered_ = powered;
        if (powered) {
            ++powerOns_;
            const SimClock::time_point now = SimClock::now();
            textDue_ = true;
            startup_.ArmAt(now + kStartupDelay);
            nextTick_ = now + SecondLengthLocked();
        } else {
            textDue_ = false;
            startup_.Cancel();
            dropOutput = true;
        }
        ReplanLocked();
    }
    // A receiver that loses power stops mid-sentence.
    if (dropOutput) tx_.Clear();
}

bool GpsReceiver::Powered() const {
    MutexLock lock(mutex_);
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
    // The index advances even in seconds that send nothing, so after a silent or skipped stretch
    // the fixes carry on at the right second: if seconds 5 and 6 are skipped, the next fix is
    // number 7.
    const std::uint32_t n = fixIndex_++;
    if (presence_ == Presence::Present && tx_.Pending() < kBacklogLimit) {
        ++fixSeconds_;
        SendLocked(nmea::Gga(n));
        SendLocked(nmea::Rmc(n));
    }
    return true;
}

void GpsReceiver::GivePulse() {
    MutexLock lock(pulseMutex_);
    if (!pulse_) return;
    pulse_(true);
    pulse_(false);
}

// Leaves nextTick_ alone, so with the cadence on this is an extra second between the timed ones.
void GpsReceiver::TickSecond() {
    bool pulse;
    {
        MutexLock lock(mutex_);
        pulse = TickLocked();
    }
    if (pulse) GivePulse();
}

void GpsReceiver::OnStartup() {
    MutexLock lock(mutex_);
    // Power may have gone between the timer firing and the lock being taken, so the state is
    // checked again.
    if (!powered_ || !textDue_) return;
    // Cleared even when nothing is sent, so a receiver made Present later does not send a late
    // text.
    textDue_ = false;
    if (presence_ == Presence::Present) {
        ++texts_;
        SendLocked(nmea::TextSentence());
    }
}

void GpsReceiver::OnSecond() {
    bool pulse;
    {
        MutexLock lock(mutex_);
        const SimClock::time_point now = SimClock::now();
        // The timer may have fired just before a change moved or cancelled the tick; such a call
        // does nothing.
        if (!powered_ || presence_ == Presence::Absent || !autoCadence_ || now < nextTick_) return;
        const Duration second = SecondLengthLocked();
        nextTick_ += second;
        // Seconds missed by a late call are skipped, not made up in a burst. With a tick due at 10
        // s handled at 12.5 s, 11 s is already past, so the next is 13.5 s.
        if (nextTick_ <= now) nextTick_ = now + second;
        second_.ArmAt(nextTick_);
        pulse = TickLocked();
    }
    if (pulse) GivePulse();
}

void GpsReceiver::OnLineCharacter(const LineChar&) {
    MutexLock lock(mutex_);
    ++received_;
}

std::uint64_t GpsReceiver::PowerOns() const {
    MutexLock lock(mutex_);
    return powerOns_;
}

std::uint64_t GpsReceiver::TextSentences() const {
    MutexLock lock(mutex_);
    return texts_;
}

std::uint64_t GpsReceiver::FixSeconds() const {
    MutexLock lock(mutex_);
    return fixSeconds_;
}

std::uint64_t GpsReceiver::SentencesSent() const {
    MutexLock lock(mutex_);
    // Each fix second queues two sentences: one text and three fix seconds make 1 + 2 * 3 = 7.
    return texts_ + 2 * fixSeconds_;
}

std::uint64_t GpsReceiver::Pulses() const {
    MutexLock lock(mutex_);
    return pulses_;
}

std::uint64_t GpsReceiver::CharactersSent() const { return tx_.Delivered(); }

std::uint64_t GpsReceiver::CharactersReceived() const {
    MutexLock lock(mutex_);
    return received_;
}

std::vector<std::string> GpsReceiver::Sentences() const {
    MutexLock lock(mutex_);
    return sentences_;
}

}  // namespace sim
