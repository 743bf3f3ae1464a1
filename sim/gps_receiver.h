// The handheld's built-in GPS receiver, a line endpoint at the far end of the GPS UART.
//
// From every power-on it sends, after a short start-up delay, an NMEA text sentence ("$GPTXT,...")
// and then, once per second, a timing pulse followed by the fix sentences of that second ($GPGGA
// and $GPRMC). It talks 8N1 at its configured rate (38400 or 9600); a UART at another rate decodes
// garbage. Times are simulated time; SetSecondLength shortens the second for tests.
//
// Presence: a Present receiver behaves as above; a Silent one is powered and pulses but sends
// nothing; an Absent one does nothing at all (no device fitted).
//
// Power comes from the board (GPIO 106 low = powered): the wiring calls SetPowered. The pulse
// output is a callback the wiring connects to GPIO 105; it is called high then low once per
// second, on the simulation's scheduler thread, without any of the receiver's locks held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/line_endpoint.h"
#include "sim/line_transmitter.h"
#include "sim/mutex.h"
#include "sim/sim_timer.h"

namespace sim {

class GpsReceiver : public LineEndpoint {
public:
    enum class Presence { Present, Silent, Absent };
    using PulseOutput = std::function<void(bool level)>;
    using Duration = SimClock::duration;

    static constexpr double kDefaultBaud = 38400.0;
    static constexpr Duration kStartupDelay = std::chrono::milliseconds(20);
    static constexpr Duration kSecond = std::chrono::seconds(1);

    explicit GpsReceiver(double baud = kDefaultBaud);
    ~GpsReceiver() override;

    // ---- Configuration ----
    void SetBaudRate(double baud);
    double BaudRate() const;
    void SetPresence(Presence presence);
    Presence GetPresence() const;
    void SetPulseOutput(PulseOutput output);
    // Length of one receiver second; a zero duration returns to a real second.
    void SetSecondLength(Duration length);
    Duration SecondLength() const;
    // With the cadence off, seconds pass only by TickSecond (the start-up text still goes out).
    void SetAutoCadence(bool on);

    // ---- Board side ----
    void SetPowered(bool powered);
    bool Powered() const;
    // One receiver second now: pulse, then the fixes (nothing unless powered and present).
    void TickSecond();

    // ---- Observation ----
    std::uint64_t PowerOns() const;
    std::uint64_t TextSentences() const;  // "$GPTXT" sentences queued
    std::uint64_t FixSeconds() const;     // seconds whose fixes were queued
    std::uint64_t SentencesSent() const;  // every sentence queued
    std::uint64_t Pulses() const;         // timing pulses given
    std::uint64_t CharactersSent() const; // characters delivered onto the line
    std::uint64_t CharactersReceived() const;  // characters the UART sent us (ignored)
    std::vector<std::string> Sentences() const;  // every sentence queued, in order
    bool WaitIdle(Duration timeout) const { return tx_.WaitIdle(timeout); }

    // ---- LineEndpoint ----
    std::string EndpointName() const override { return "gps-receiver"; }
    void OnLineCharacter(const LineChar& ch) override;
    void OnModemInput(ModemSignal, bool) override {}
    ModemLevels DrivenOutputs() const override { return {}; }

private:
    void OnStartup();
    void OnSecond();
    // Arms or cancels the cadence after a change of power, presence or cadence.
    void ReplanLocked() TEVO_REQUIRES(mutex_);
    Duration SecondLengthLocked() const TEVO_REQUIRES(mutex_);
    // Queues a sentence when the receiver may talk.
    void SendLocked(const std::string& sentence) TEVO_REQUIRES(mutex_);
    // Does one second's work; returns whether a pulse is to be given (outside the lock).
    bool TickLocked() TEVO_REQUIRES(mutex_);
    void GivePulse() TEVO_EXCLUDES(mutex_);

    LineTransmitter tx_;

    mutable Mutex mutex_;
    Mutex pulseMutex_;  // keeps the output callback alive while it runs
    PulseOutput pulse_ TEVO_GUARDED_BY(pulseMutex_);
    double baud_ TEVO_GUARDED_BY(mutex_);
    Presence presence_ TEVO_GUARDED_BY(mutex_) = Presence::Present;
    Duration secondOverride_ TEVO_GUARDED_BY(mutex_) = Duration{0};
    bool autoCadence_ TEVO_GUARDED_BY(mutex_) = true;
    bool powered_ TEVO_GUARDED_BY(mutex_) = false;
    bool textDue_ TEVO_GUARDED_BY(mutex_) = false;
    SimClock::time_point nextTick_ TEVO_GUARDED_BY(mutex_) = {};

    std::uint32_t fixIndex_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint64_t powerOns_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint64_t texts_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint64_t fixSeconds_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint64_t pulses_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint64_t received_ TEVO_GUARDED_BY(mutex_) = 0;
    std::vector<std::string> sentences_ TEVO_GUARDED_BY(mutex_);

    // Last: cancelled first.
    Timer startup_{[this] { OnStartup(); }};
    Timer second_{[this] { OnSecond(); }};
};

}  // namespace sim
