// The soak's shared pieces: options, the seeded generator, failures, the system's sleep state as
// applications see it, one application-side port with its comm-event thread, and the figures the
// minute report prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "devmgr/comm_api.h"
#include "devmgr/device_manager.h"
#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"

namespace soak {

using Clock = sim::SimClock;

// xorshift64*: small, fast and the same on every machine, so a run replays from its seed.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    std::uint64_t Next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    std::uint64_t Below(std::uint64_t n) { return n ? Next() % n : 0; }
    std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) { return lo + Below(hi - lo + 1); }
    double Uniform() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

private:
    std::uint64_t state_;
};

// Reports a failure (the first ones in full) and marks the run failed.
void Fail(const std::string& what);
bool Failed();
std::uint64_t FailureCount();
double SimSeconds();  // since the clock's start

struct LineSettings {
    DWORD baud = 9600;
    BYTE bits = 8;
    BYTE parity = NOPARITY;
    BYTE stop = ONESTOPBIT;
    std::string Text() const;
    std::uint8_t Mask() const { return static_cast<std::uint8_t>((1u << bits) - 1); }
    double BitsPerCharacter() const { return 1.0 + bits + (parity != NOPARITY ? 1 : 0) + (stop == TWOSTOPBITS ? 2 : 1); }
    double BytesPerSecond() const { return baud / BitsPerCharacter(); }
    Clock::duration CharacterTime() const {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * BitsPerCharacter() / baud));
    }
};

// The system as applications live it: a suspend waits until no application call is half-way
// (a sleeping system runs no application code), and no new call starts until the resume. Calls
// already blocked inside the driver (a read, a write, a comm-event wait) stay there across it.
class System {
public:
    explicit System(devmgr::DeviceManager& dm) : dm_(dm) {}
    void Enter();
    void Leave();
    void WaitAwake();
    void Suspend();
    void Resume();
    bool Asleep() const { return started_.load() != ended_.load(); }
    std::uint64_t SuspendsStarted() const { return started_.load(); }
    std::uint64_t SuspendsEnded() const { return ended_.load(); }
    std::string Log();  // the last suspends and resumes, for reports
    // Simulated seconds.
    double LastSuspendAt() const { return lastSuspendAt_.load(); }
    double LastResumeAt() const { return lastResumeAt_.load(); }

private:
    devmgr::DeviceManager& dm_;
    std::mutex mutex_;
    sim::ClockCondition changed_;
    bool sleeping_ = false;
    int active_ = 0;
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> ended_{0};
    std::string log_;  // (mutex_)
    std::atomic<double> lastSuspendAt_{0}, lastResumeAt_{0};
};

class AppCall {
public:
    explicit AppCall(System& system) : system_(system) { system_.Enter(); }
    ~AppCall() { system_.Leave(); }
    AppCall(const AppCall&) = delete;
    AppCall& operator=(const AppCall&) = delete;

private:
    System& system_;
};

// Comm events seen on a port by its waiting thread, per event bit.
struct EventCounts {
    std::atomic<std::uint64_t> rxchar{0}, txempty{0}, modem{0}, errors{0}, breaks{0}, power{0}, waits{0},
        empty{0};
};

// One application's handle of a port, and the thread that waits for its comm events from open to
// close (the close is what releases that wait).
class AppPort {
public:
    static constexpr DWORD kWatchedEvents =
        EV_RXCHAR | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING | EV_POWER;

    explicit AppPort(int com);
    ~AppPort();
    int Com() const { return com_; }
    const std::string& Name() const { return label_; }
    HANDLE Handle() const { return handle_; }
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Odd while open; changes at every open and close.
    std::uint64_t Epoch() const { return epoch_.load(); }
    EventCounts& Events() { return events_; }
    // Purges of this port so far. A purge of either queue resets both FIFOs of the UART (the FCR
    // shadow carries the reset bits of the last write), so it can cut both directions.
    std::atomic<std::uint64_t>& Purges() { return purges_; }

    bool Open(const LineSettings& settings, bool handshake, const COMMTIMEOUTS& timeouts, DWORD eventMask);
    bool Apply(const LineSettings& settings, bool handshake);
    void Close();
    const LineSettings& Settings() const { return settings_; }

private:
    void WaitLoop();

    int com_;
    std::u16string name_;
    std::string label_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    LineSettings settings_;
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<bool> closing_{false};
    EventCounts events_;
    std::atomic<std::uint64_t> purges_{0};
    sim::Thread waiter_;
};

// Totals the minute report and the summary print.
struct Figures {
    std::atomic<std::uint64_t> roundsExact{0}, roundsAroundLoss{0}, bytesChecked{0}, bytesLostAllowed{0},
        strayAllowed{0}, gapsAllowed{0}, settingsChanges{0}, liveSettingsChanges{0}, purges{0}, reopens{0},
        eventChecks{0}, gpsSentences{0}, gpsFixes{0}, gpsBrokenAllowed{0}, gpsReopens{0}, suspends{0},
        powerChecks{0};
};
Figures& Totals();
// Extra facts for a failure report (set by main: the UART counters of a port).
extern std::function<std::string(int com)> g_uartFacts;

}  // namespace soak
