// The simulated handheld, assembled: every device of the default handheld attached to the system
// bus at its address (sim/board_map.h, the same values config/handheld.reg gives the driver) and
// wired as the board wires it.
//
//   COM1  board UART 0x40100000 IRQ 22, behind the RS-232 transceiver: GPIO 84 switches the
//         transceiver's drivers (TX, RTS, DTR reach the cable only while it is high); its
//         receivers always pass RX, CTS, DSR, DCD and RI. GPIO 126, the ring-indicator link line,
//         is recorded (RingIndicatorLinkHistory) but switches nothing on the cable.
//   COM2  board UART 0x40700000 IRQ 20, the GPS receiver on its line (powered while GPIO 106 is
//         low; its timing pulse drives GPIO 105). An absent receiver stays on the line but
//         neither talks nor pulses, which the UART cannot tell from an empty line.
//   COM3  board UART 0x40200000 IRQ 21.
//   COM4  16550 in I/O space at 0x3F8, byte registers, IRQ 4 as an ISA edge.
//   COM5  16550 in memory space at 0x10000000, registers 4 bytes apart, IRQ 7.
//   GPIO controller, clock-control unit (bits 22, 23, 21 clock COM1, COM2, COM3), pin
//   configuration, platform status block.
// At power-up every GPIO is an input with the board's pulls (GPIO 106 high: receiver off; 84,
// 126, 105 low) and the clock-enable word is 0: the board UARTs run once the driver sets their
// clock bits.
//
// The platform request 0x01013FA0 {gpio, mode} routes rising edges of that GPIO to IRQ gpio + 51
// (GPIO 105 → IRQ 156). The host answers it with RouteGpioIrqRequest (below), which hands it to
// the handheld that installed its platform hooks; once torn down, requests are accepted and route
// nothing.
//
// Far ends: each port is unconnected, on a loopback plug, on a null-modem cable to another port,
// on a straight cable to a scripted peer, the GPS receiver or any other endpoint.
//
// Waveforms: StartVcd writes a Value Change Dump of the ports' lines, the UARTs' interrupt outputs
// and the GPS timing pulse (GPIO 105) in simulated time until StopVcd or teardown
// (vcd_recorder.h).
//
// One handheld at a time per process (the bus addresses are unique). Teardown (or the destructor)
// detaches everything from the bus and cancels every model's events. Models run on the process's
// simulated clock (sim_clock.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board_map.h"
#include "sim/clock_unit.h"
#include "sim/gpio_controller.h"
#include "sim/gps_receiver.h"
#include "sim/mutex.h"
#include "sim/pin_config_block.h"
#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "sim/status_block.h"
#include "sim/uart_model.h"
#include "sim/vcd_recorder.h"

namespace sim {

struct VcdOptions {
    std::uint64_t limitBytes = 256ull << 20;
    // COM numbers to record; empty: every port that has a far end when the recording starts.
    std::vector<int> ports;
    // Called once if the recording stops early (size limit, failed write), with one line.
    std::function<void(const std::string& note)> onStop;
};

struct HandheldOptions {
    bool attachToBus = true;
    // Answer the platform's GPIO interrupt-route request (RouteGpioIrqRequest).
    bool installPlatformHooks = true;
    double gpsBaud = GpsReceiver::kDefaultBaud;
    GpsReceiver::Presence gpsPresence = GpsReceiver::Presence::Present;
    // Put the GPS receiver on COM2's line at start.
    bool connectGps = true;
};

// The platform's GPIO interrupt-route request as the simulated board answers it: handed to the
// handheld with its platform hooks installed, accepted and routing nothing without one.
bool RouteGpioIrqRequest(std::uint32_t gpio, std::uint32_t mode);

class Handheld {
public:
    static constexpr int kPorts = 5;  // COM1 … COM5

    enum class FarEnd { None, Loopback, NullModem, ScriptedPeer, Gps, External };

    struct GpioIrqRouteRecord {
        std::uint32_t gpio;
        std::uint32_t mode;
    };

    explicit Handheld(HandheldOptions options = {});
    ~Handheld();
    Handheld(const Handheld&) = delete;
    Handheld& operator=(const Handheld&) = delete;

    // Detaches every device from the bus, removes the cables, stops every model's events and
    // uninstalls the platform hooks. Idempotent; the accessors must not be used afterwards.
    void Teardown();
    bool TornDown() const { return tornDown_; }

    // ---- Models ----
    // COM number 1 … 5; anything else throws std::out_of_range.
    UartModel& Uart(int com);
    GpioController& Gpio() { return *gpio_; }
    ClockUnit& Clocks() { return *clocks_; }
    PinConfigBlock& PinConfig() { return *pins_; }
    StatusBlock& Status() { return *status_; }
    GpsReceiver& Gps() { return *gps_; }

    // ---- Far ends ----
    void ConnectLoopback(int com);
    void ConnectNullModem(int comA, int comB);
    // A fresh scripted peer on a straight cable; owned by the handheld until the port is
    // reconnected or disconnected.
    ScriptedPeer& ConnectScriptedPeer(int com, const LineSettings& settings = Settings(9600));
    // The GPS receiver on a straight cable (normally COM2).
    void ConnectGps(int com = 2);
    // Any endpoint the caller owns (a pty bridge, a model of its own); it must outlive the
    // connection.
    void ConnectEndpoint(int com, LineEndpoint& endpoint, CableWiring wiring = CableWiring::Straight);
    // Leaves the port unconnected (a null-modem partner is left unconnected too).
    void Disconnect(int com);
    FarEnd FarEndOf(int com) const;
    // The scripted peer on the port, or null.
    ScriptedPeer* PeerOf(int com);

    // ---- Waveforms ----
    // False with a message when the file cannot be written or a recording is running already.
    bool StartVcd(const std::string& path, const VcdOptions& options, std::string* error);
    // Completes the file; what was written. Nothing (zero statistics) when none was running.
    VcdWriter::Stats StopVcd();
    bool VcdRunning() const;

    // ---- Board wiring ----
    bool TransceiverEnabled() const;  // GPIO 84 level
    bool RingIndicatorLink() const;   // GPIO 126 level
    std::vector<bool> RingIndicatorLinkHistory() const;  // every change of GPIO 126, in order
    // The handler of the platform request {gpio, mode}: routes the GPIO's rising edges to IRQ
    // gpio + 51. Refuses (false) a GPIO that does not exist.
    bool RouteGpioIrq(std::uint32_t gpio, std::uint32_t mode);
    std::vector<GpioIrqRouteRecord> GpioIrqRoutes() const;
    bool GpioIrqRouted(unsigned gpio) const;
    // Edges delivered to IRQ 156 (GPS timing pulses after the route was set up).
    std::uint64_t RoutedPulses(unsigned gpio = board::kGpioGpsTimingPulse) const;

private:
    struct PortEnd {
        FarEnd kind = FarEnd::None;
        std::shared_ptr<SerialLine> line;
        std::unique_ptr<ScriptedPeer> peer;
        int partner = 0;  // null modem: the other COM number
    };
    struct Route {
        unsigned gpio;
        unsigned irq;
        int subscription;
        std::uint64_t edges;
    };

    static unsigned Index(int com);
    // Removes the port's cable (and its partner's).
    void DisconnectLocked(int com) TEVO_REQUIRES(wiringMutex_);
    void OnGpioEdge(unsigned gpio, bool level);
    void ApplyClocks(std::uint32_t enable);

    HandheldOptions options_;
    // The owner's: set up by the constructor and changed only by Teardown.
    bool tornDown_ = false;

    std::unique_ptr<GpioController> gpio_;
    std::unique_ptr<ClockUnit> clocks_;
    std::unique_ptr<PinConfigBlock> pins_;
    std::unique_ptr<StatusBlock> status_;
    std::unique_ptr<UartModel> uarts_[kPorts];
    std::unique_ptr<GpsReceiver> gps_;

    mutable Mutex wiringMutex_;
    PortEnd ends_[kPorts] TEVO_GUARDED_BY(wiringMutex_);

    mutable Mutex boardMutex_;
    std::vector<bool> riHistory_ TEVO_GUARDED_BY(boardMutex_);
    std::vector<GpioIrqRouteRecord> routeRequests_ TEVO_GUARDED_BY(boardMutex_);
    std::vector<Route> routes_ TEVO_GUARDED_BY(boardMutex_);

    // The owner's, like tornDown_.
    std::vector<int> gpioSubscriptions_;
    int clockSubscription_ = 0;

    // Taken before wiringMutex_ (StartVcd looks at the far ends).
    mutable Mutex vcdMutex_;
    std::unique_ptr<VcdRecorder> vcd_ TEVO_GUARDED_BY(vcdMutex_);
    int vcdPulseSubscription_ TEVO_GUARDED_BY(vcdMutex_) = 0;
    bool hooksInstalled_ = false;  // the owner's, like tornDown_
};

}  // namespace sim
