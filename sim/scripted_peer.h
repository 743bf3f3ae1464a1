// A scripted device at the far end of a UART's line, for tests: it has its own API, apart from the
// driver. Connect it with SerialLine::Straight(uart, peer): the peer drives CTS, DSR, DCD and RI
// and sees the UART's RTS and DTR.
//
//   ScriptedPeer peer("peer");
//   auto cable = SerialLine::Straight(uart, peer);
//   peer.SetSettings(Settings(9600));
//   peer.Send("hello");                        // timed at 9600 8N1 in simulated time
//   peer.WaitForReceived(5, 1s);               // what the UART sent, decoded at 9600 8N1
//   peer.SetModemLine(ModemSignal::Dcd, true);
//   peer.SendWith(bytes, Settings(19200));     // wrong rate: the UART sees garbage with errors
//   peer.SendWithErrors(bytes, /*parity*/ true, /*framing*/ false);
//   peer.SendBreak();
//   peer.SetResponder([](ScriptedPeer& p, const ReceivedChar& c) { p.Send({&c.value, 1}); });
//
// The responder runs as an event of the simulation's scheduler, one received character at a time,
// in order; it must not wait. Waits (WaitSent, WaitForReceived, ...) are in simulated time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock_wait.h"
#include "sim/line_endpoint.h"
#include "sim/line_transmitter.h"
#include "sim/mutex.h"
#include "sim/sim_timer.h"

namespace sim {

class ScriptedPeer final : public LineEndpoint {
public:
    using Responder = std::function<void(ScriptedPeer&, const ReceivedChar&)>;

    explicit ScriptedPeer(std::string name = "peer");
    ~ScriptedPeer() override;

    // Rate and frame format the peer sends with and decodes with. Default 9600 8N1.
    void SetSettings(const LineSettings& settings);
    LineSettings GetSettings() const;

    // --- sending (queued; each frame takes its line time) ---
    void Send(std::span<const std::uint8_t> bytes);
    void Send(std::string_view text);
    void SendWith(std::span<const std::uint8_t> bytes, const LineSettings& settings);
    void SendWithErrors(std::span<const std::uint8_t> bytes, bool parityError, bool framingError);
    void SendBreak();
    void SendCharacter(const LineChar& ch);
    bool WaitSent(SimClock::duration timeout) const;
    std::size_t PendingToSend() const;
    void ClearSendQueue();
    // Stops sending until resumed (what is queued stays queued).
    void PauseSending(bool paused);

    // --- receiving (what the UART sent, decoded with the peer's settings) ---
    std::vector<std::uint8_t> ReceivedBytes() const;
    std::vector<ReceivedChar> ReceivedCharacters() const;
    std::vector<std::uint8_t> TakeReceived();
    void ClearReceived();
    bool WaitForReceived(std::size_t count, SimClock::duration timeout) const;
    std::uint64_t BreaksReceived() const;
    void SetResponder(Responder responder);

    // --- modem lines ---
    // Drives CTS, DSR, DCD or RI (RTS/DTR are the UART's; setting them here is ignored).
    void SetModemLine(ModemSignal signal, bool level);
    // RTS or DTR as they reach the peer.
    bool ModemInput(ModemSignal signal) const;
    bool WaitForModemInput(ModemSignal signal, bool level, SimClock::duration timeout) const;

    // --- LineEndpoint ---
    std::string EndpointName() const override { return name_; }
    void OnLineCharacter(const LineChar& ch) override;
    void OnModemInput(ModemSignal signal, bool level) override;
    ModemLevels DrivenOutputs() const override;

private:
    void Respond();

    const std::string name_;

    mutable Mutex mutex_;
    mutable ClockCondition changed_;
    LineSettings settings_ TEVO_GUARDED_BY(mutex_);
    std::vector<ReceivedChar> received_ TEVO_GUARDED_BY(mutex_);
    std::uint64_t breaks_ TEVO_GUARDED_BY(mutex_) = 0;
    ModemLevels outputs_ TEVO_GUARDED_BY(mutex_);
    ModemLevels inputs_ TEVO_GUARDED_BY(mutex_);

    Mutex responderMutex_;
    Responder responder_ TEVO_GUARDED_BY(responderMutex_);
    std::deque<ReceivedChar> responderQueue_ TEVO_GUARDED_BY(responderMutex_);

    // Last: stopped first.
    Timer respond_{[this] { Respond(); }};
    LineTransmitter tx_;
};

}  // namespace sim
