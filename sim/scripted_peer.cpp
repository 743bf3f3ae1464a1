/*
 * Plays the far end of a line for tests. Outgoing characters are stamped with settings and handed
 * to tx_, which times them and emits them onto the line; incoming ones are decoded, stored and, if
 * a responder is set, queued for Respond to run later from a timer. Received data and modem levels
 * share mutex_ and wake waiters through changed_, while the responder and its queue have their own
 * mutex.
 */
#include "sim/scripted_peer.h"

namespace sim {

ScriptedPeer::ScriptedPeer(std::string name)
    : name_(std::move(name)), settings_(Settings(9600)), tx_([this](const LineChar& ch) { EmitCharacter(ch); }) {}

// Waits out any delivery under way, so no callback can reach members that are being destroyed.
ScriptedPeer::~ScriptedPeer() { DisconnectLine(); }

void ScriptedPeer::SetSettings(const LineSettings& settings) {
    MutexLock lock(mutex_);
    settings_ = settings;
}

LineSettings ScriptedPeer::GetSettings() const {
    MutexLock lock(mutex_);
    return settings_;
}

// The settings are copied into each character as it is queued, so a later SetSettings does not
// alter what is already waiting.
void ScriptedPeer::Send(std::span<const std::uint8_t> bytes) { tx_.Queue(bytes, GetSettings()); }

void ScriptedPeer::Send(std::string_view text) { tx_.Queue(text, GetSettings()); }

void ScriptedPeer::SendWith(std::span<const std::uint8_t> bytes, const LineSettings& settings) {
    tx_.Queue(bytes, settings);
}

void ScriptedPeer::SendWithErrors(std::span<const std::uint8_t> bytes, bool parityError, bool framingError) {
    const LineSettings settings = GetSettings();
    for (std::uint8_t b : bytes) {
        LineChar ch;
        ch.bits = b;
        ch.settings = settings;
        ch.parityError = parityError;
        ch.framingError = framingError;
        tx_.Queue(ch);
    }
}

void ScriptedPeer::SendBreak() {
    LineChar ch;
    ch.settings = GetSettings();
    ch.breakCondition = true;
    tx_.Queue(ch);
}

void ScriptedPeer::SendCharacter(const LineChar& ch) { tx_.Queue(ch); }

bool ScriptedPeer::WaitSent(SimClock::duration timeout) const { return tx_.WaitIdle(timeout); }

std::size_t ScriptedPeer::PendingToSend() const { return tx_.Pending(); }

void ScriptedPeer::ClearSendQueue() { tx_.Clear(); }

void ScriptedPeer::PauseSending(bool paused) { tx_.SetPaused(paused); }

std::vector<std::uint8_t> ScriptedPeer::ReceivedBytes() const {
    MutexLock lock(mutex_);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(received_.size());
    for (const ReceivedChar& c : received_) bytes.push_back(c.value);
    return bytes;
}

std::vector<ReceivedChar> ScriptedPeer::ReceivedCharacters() const {
    MutexLock lock(mutex_);
    return received_;
}

// Copying and clearing happen under one lock, so a character arriving meanwhile is either returned
// now or kept for the next call.
std::vector<std::uint8_t> ScriptedPeer::TakeReceived() {
    MutexLock lock(mutex_);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(received_.size());
    for (const ReceivedChar& c : received_) bytes.push_back(c.value);
    received_.clear();
    return bytes;
}

void ScriptedPeer::ClearReceived() {
    MutexLock lock(mutex_);
    received_.clear();
}

// Counts all characters held, not just those arriving after the call; TakeReceived and
// ClearReceived start the count again from zero.
bool ScriptedPeer::WaitForReceived(std::size_t count, SimClock::duration timeout) const {
    UniqueLock lock(mutex_);
    return changed_.WaitFor(
        lock, timeout, [&]() TEVO_REQUIRES(mutex_) { return received_.size() >= count; }, "scripted peer: received");
}

std::uint64_t ScriptedPeer::BreaksReceived() const {
    MutexLock lock(mutex_);
    return breaks_;
}

void ScriptedPeer::SetResponder(Responder responder) {
    MutexLock lock(responderMutex_);
    responder_ = std::move(responder);
}

void ScriptedPeer::SetModemLine(ModemSignal signal, bool level) {
    if (signal == ModemSignal::Rts || signal == ModemSignal::Dtr) return;
    {
        MutexLock lock(mutex_);
        outputs_.Set(signal, level);
    }
    // Called after mutex_ is released, because DrivenOutputs locks it to read the new levels.
    SyncModemOutputs();
}

bool ScriptedPeer::ModemInput(ModemSignal signal) const {
    MutexLock lock(mutex_);
    return inputs_.Get(signal);
}

bool ScriptedPeer::WaitForModemInput(ModemSignal signal, bool level, SimClock::duration timeout) const {
    UniqueLock lock(mutex_);
    return changed_.WaitFor(
        lock, timeout, [&]() TEVO_REQUIRES(mutex_) { return inputs_.Get(signal) == level; },
        "scripted peer: modem input");
}

void ScriptedPeer::OnLineCharacter(const LineChar& ch) {
    ReceivedChar rc;
    {
        MutexLock lock(mutex_);
        // Decoded with the settings in force on arrival; changing them later leaves stored
        // characters as they are.
        rc = DecodeCharacter(ch, settings_);
        received_.push_back(rc);
        if (rc.breakInterrupt) ++breaks_;
        changed_.NotifyAll();
    }
    MutexLock lock(responderMutex_);
    if (!responder_) return;
    responderQueue_.push_back(rc);
    // Outside the line's delivery, which must not send.
    if (responderQueue_.size() == 1) respond_.ArmAfter(SimClock::duration(0));
}

void ScriptedPeer::OnModemInput(ModemSignal signal, bool level) {
    if (signal != ModemSignal::Rts && signal != ModemSignal::Dtr) return;
    {
        MutexLock lock(mutex_);
        inputs_.Set(signal, level);
        changed_.NotifyAll();
    }
}

ModemLevels ScriptedPeer::DrivenOutputs() const {
    MutexLock lock(mutex_);
    return outputs_;
}

void ScriptedPeer::Respond() {
    UniqueLock lock(responderMutex_);
    while (!responderQueue_.empty()) {
        const ReceivedChar rc = responderQueue_.front();
        // The responder is copied and called without the lock, so it may call SetResponder, and
        // new characters can be queued while it runs.
        Responder responder = responder_;
        lock.unlock();
        if (responder) responder(*this, rc);
        lock.lock();
        // Popped only after the responder returns: the entry keeps the queue non-empty, so a
        // character arriving meanwhile makes the size 2 and does not arm a second run.
        responderQueue_.pop_front();
    }
}

}  // namespace sim
