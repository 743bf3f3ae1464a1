/*
 * Builds the device models of one board, joins them through observers, and then serves wiring,
 * recording and interrupt-route calls until teardown. Level changes on the GPIO lines and clock
 * bits reach the UARTs and the GPS receiver through callbacks subscribed in the constructor, while
 * cables are kept per port in ends_. Separate mutexes guard the cables, the routes with the GPIO
 * history, and the recording. Teardown stops the callbacks before it destroys the models they use.
 */
#include "sim/handheld.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "sim/interrupt_lines.h"

namespace sim {

namespace {

// The handheld that receives the platform's route requests.
Mutex g_currentMutex;
// Not owned. The constructor sets it as its last step and Teardown clears it before dismantling
// anything, so a non-null pointer means a complete handheld.
Handheld* g_current TEVO_GUARDED_BY(g_currentMutex) = nullptr;

// Added to a GPIO number to get its IRQ, so GPIO 105 gives 105 + 51 = 156. The sum is at least 51,
// which leaves 0 free to mean no route in OnGpioEdge.
constexpr unsigned kGpioToIrqOffset = 51;

}  // namespace

bool RouteGpioIrqRequest(std::uint32_t gpio, std::uint32_t mode) {
    // Held through the routing call, so Teardown, which needs the same mutex to clear g_current,
    // cannot take the handheld apart under a running request.
    MutexLock lock(g_currentMutex);
    // With no handheld the request is accepted and goes nowhere, as on a board without the line.
    return g_current == nullptr || g_current->RouteGpioIrq(gpio, mode);
}

unsigned Handheld::Index(int com) {
    // The check comes before the cast, so 0 or a negative number throws instead of wrapping to a
    // huge index.
    if (com < 1 || com > kPorts) throw std::out_of_range("no COM" + std::to_string(com));
    return static_cast<unsigned>(com - 1);
}

Handheld::Handheld(HandheldOptions options)
    : options_(options) {
    gpio_ = std::make_unique<GpioController>();
    clocks_ = std::make_unique<ClockUnit>();
    pins_ = std::make_unique<PinConfigBlock>();
    status_ = std::make_unique<StatusBlock>();
    uarts_[0] = UartModel::MakeBoardUart("COM1", static_cast<int>(board::kCom1Irq));
    uarts_[1] = UartModel::MakeBoardUart("COM2", static_cast<int>(board::kCom2Irq));
    uarts_[2] = UartModel::MakeBoardUart("COM3", static_cast<int>(board::kCom3Irq));
    // COM4 sits on the ISA bus, whose interrupt lines are edges.
    uarts_[3] = UartModel::Make16550("COM4", static_cast<int>(board::kCom4Irq), board::kCom4Stride,
                                     /*edgeTriggered=*/true);
    uarts_[4] = UartModel::Make16550("COM5", static_cast<int>(board::kCom5Irq), board::kCom5Stride);
    gps_ = std::make_unique<GpsReceiver>(options.gpsBaud);
    gps_->SetPresence(options.gpsPresence);

    // Board pulls: the GPS receiver is off (GPIO 106 high) and the transceiver's drivers off
    // (GPIO 84 low) until the driver drives the lines.
    gpio_->DriveInput(board::kGpioGpsPower, true);
    gpio_->DriveInput(board::kGpioTransceiverEnable, false);
    gpio_->DriveInput(board::kGpioRingIndicatorLink, false);
    gpio_->DriveInput(board::kGpioGpsTimingPulse, false);

    gpioSubscriptions_.push_back(gpio_->Subscribe(
        board::kGpioTransceiverEnable, [this](unsigned, bool level) { uarts_[0]->SetLineDriverEnabled(level); }));
    gpioSubscriptions_.push_back(gpio_->Subscribe(board::kGpioRingIndicatorLink, [this](unsigned, bool level) {
        MutexLock lock(boardMutex_);
        riHistory_.push_back(level);
    }));
    gpioSubscriptions_.push_back(
        gpio_->Subscribe(board::kGpioGpsPower, [this](unsigned, bool level) { gps_->SetPowered(!level); }));
    // The observers follow later changes; the models take their starting state from the pulled
    // levels here. GPIO 84 is low, so COM1's drivers start off, and GPIO 106 is high, so the
    // receiver gets SetPowered(false).
    uarts_[0]->SetLineDriverEnabled(gpio_->Level(board::kGpioTransceiverEnable));
    gps_->SetPowered(!gpio_->Level(board::kGpioGpsPower));
    gps_->SetPulseOutput([this](bool level) { gpio_->DriveInput(board::kGpioGpsTimingPulse, level); });

    clockSubscription_ = clocks_->Subscribe([this](std::uint32_t, std::uint32_t after) { ApplyClocks(after); });
    ApplyClocks(clocks_->ClockEnable());

    if (options.attachToBus) {
        Bus& bus = Bus::Instance();
        bool ok = bus.Attach(Space::Memory, board::kGpioBase, board::kGpioLength, gpio_.get()) &&
                  bus.Attach(Space::Memory, board::kClockUnitBase, board::kClockUnitLength, clocks_.get()) &&
                  bus.Attach(Space::Memory, board::kPinConfigBase, board::kPinConfigLength, pins_.get()) &&
                  bus.Attach(Space::Memory, board::kStatusBlockBase, board::kStatusBlockLength, status_.get()) &&
                  uarts_[0]->AttachToBus(Space::Memory, board::kCom1Base, board::kBoardUartLength) &&
                  uarts_[1]->AttachToBus(Space::Memory, board::kCom2Base, board::kBoardUartLength) &&
                  uarts_[2]->AttachToBus(Space::Memory, board::kCom3Base, board::kBoardUartLength) &&
                  uarts_[3]->AttachToBus(Space::Io, board::kCom4IoBase, board::kCom4Length) &&
                  uarts_[4]->AttachToBus(Space::Memory, board::kCom5MemBase, board::kCom5Length);
        if (!ok) {
            // The destructor does not run for a constructor that throws, so the ranges attached so
            // far must be released here, or the bus would keep pointers to destroyed models.
            Teardown();
            throw std::runtime_error("handheld: bus refused a device range (another handheld attached?)");
        }
    }

    if (options.connectGps) ConnectGps(2);

    if (options.installPlatformHooks) {
        MutexLock lock(g_currentMutex);
        g_current = this;
        hooksInstalled_ = true;
    }
}

Handheld::~Handheld() { Teardown(); }

// Runs from the destructor, from the owner, or from a constructor that failed to attach. Setting
// tornDown_ first makes a second call return at once. Afterwards gps_ and uarts_ are null, while
// the GPIO, clock, pin and status models live on until the object is destroyed.
void Handheld::Teardown() {
    if (tornDown_) return;
    tornDown_ = true;
    if (hooksInstalled_) {
        MutexLock lock(g_currentMutex);
        // A handheld built later may have taken over g_current, and its hooks must stay.
        if (g_current == this) g_current = nullptr;
        hooksInstalled_ = false;
    }
    // Off the bus first, so no access of the driver reaches a model being taken apart.
    Bus& bus = Bus::Instance();
    for (auto& uart : uarts_) uart->DetachFromBus();
    bus.Detach(gpio_.get());
    bus.Detach(clocks_.get());
    bus.Detach(pins_.get());
    bus.Detach(status_.get());

    StopVcd();
    // The receiver's pulse drives GPIO 105 and reaches the interrupt lines: cut it first.
    gps_->SetPulseOutput({});
    for (int id : gpioSubscriptions_) gpio_->Unsubscribe(id);
    gpioSubscriptions_.clear();
    std::vector<Route> routes;
    {
        // Unsubscribing waits for a running observer, which may need boardMutex_.
        MutexLock lock(boardMutex_);
        routes.swap(routes_);
    }
    for (const Route& r : routes) gpio_->Unsubscribe(r.subscription);
    clocks_->Unsubscribe(clockSubscription_);

    {
        MutexLock lock(wiringMutex_);
        // The cables refer to the UARTs and to gps_, so they go before the resets below. A null
        // modem goes with its first port; its partner then reads None and is skipped.
        for (int com = 1; com <= kPorts; ++com) DisconnectLocked(com);
    }
    gps_.reset();
    for (auto& uart : uarts_) uart.reset();
}

UartModel& Handheld::Uart(int com) { return *uarts_[Index(com)]; }

// Each board UART's clock follows one bit of the enable word. With bits 22, 23 and 21 for COM1,
// COM2 and COM3, a word of 0x00600000 clocks COM1 and COM3 but not COM2. The two 16550s are not
// gated.
void Handheld::ApplyClocks(std::uint32_t enable) {
    uarts_[0]->SetClockEnabled(((enable >> board::kCom1ClockBit) & 1u) != 0);
    uarts_[1]->SetClockEnabled(((enable >> board::kCom2ClockBit) & 1u) != 0);
    uarts_[2]->SetClockEnabled(((enable >> board::kCom3ClockBit) & 1u) != 0);
}

// For a null modem between COM1 and COM3, clearing either port empties both entries, since each
// holds a reference to the same line. The partner number is read before the entry is reset, and
// the local reference keeps the cable alive until both entries are clear.
void Handheld::DisconnectLocked(int com) {
    PortEnd& end = ends_[Index(com)];
    if (end.kind == FarEnd::None) return;
    const int partner = end.kind == FarEnd::NullModem ? end.partner : 0;
    // Destroying the cable disconnects both of its ends; the peer goes after its cable.
    std::shared_ptr<SerialLine> line = std::move(end.line);
    std::unique_ptr<ScriptedPeer> peer = std::move(end.peer);
    end = PortEnd{};
    if (partner != 0 && partner != com) ends_[Index(partner)] = PortEnd{};
    line.reset();
    peer.reset();
}

void Handheld::ConnectLoopback(int com) {
    MutexLock lock(wiringMutex_);
    // The old cable must go first: assigning over end.line would build the new one while the UART
    // was still on the old. The other Connect methods keep the same order.
    DisconnectLocked(com);
    PortEnd& end = ends_[Index(com)];
    end.line = SerialLine::LoopbackPlug(*uarts_[Index(com)]);
    end.kind = FarEnd::Loopback;
}

void Handheld::ConnectNullModem(int comA, int comB) {
    if (comA == comB) throw std::invalid_argument("null modem needs two ports");
    MutexLock lock(wiringMutex_);
    DisconnectLocked(comA);
    DisconnectLocked(comB);
    std::shared_ptr<SerialLine> line = SerialLine::NullModem(*uarts_[Index(comA)], *uarts_[Index(comB)]);
    // Both entries share one line and name each other, so ConnectNullModem(1, 3) stores partner 3
    // for COM1 and partner 1 for COM3.
    ends_[Index(comA)] = PortEnd{FarEnd::NullModem, line, nullptr, comB};
    ends_[Index(comB)] = PortEnd{FarEnd::NullModem, line, nullptr, comA};
}

ScriptedPeer& Handheld::ConnectScriptedPeer(int com, const LineSettings& settings) {
    MutexLock lock(wiringMutex_);
    DisconnectLocked(com);
    PortEnd& end = ends_[Index(com)];
    end.peer = std::make_unique<ScriptedPeer>("COM" + std::to_string(com) + "-peer");
    end.peer->SetSettings(settings);
    end.line = SerialLine::Straight(*uarts_[Index(com)], *end.peer);
    end.kind = FarEnd::ScriptedPeer;
    return *end.peer;
}

void Handheld::ConnectGps(int com) {
    MutexLock lock(wiringMutex_);
    // The receiver is on one line at most.
    for (int other = 1; other <= kPorts; ++other) {
        // Moving the receiver from COM2 to COM3 leaves COM2 unconnected. If com itself had it, the
        // call after the loop finds nothing to remove.
        if (ends_[Index(other)].kind == FarEnd::Gps) DisconnectLocked(other);
    }
    DisconnectLocked(com);
    PortEnd& end = ends_[Index(com)];
    end.line = SerialLine::Straight(*uarts_[Index(com)], *gps_);
    end.kind = FarEnd::Gps;
}

void Handheld::ConnectEndpoint(int com, LineEndpoint& endpoint, CableWiring wiring) {
    MutexLock lock(wiringMutex_);
    DisconnectLocked(com);
    PortEnd& end = ends_[Index(com)];
    if (wiring == CableWiring::LoopbackPlug) {
        end.line = SerialLine::LoopbackPlug(*uarts_[Index(com)]);
        end.kind = FarEnd::Loopback;
        return;
    }
    end.line = std::make_shared<SerialLine>(wiring, *uarts_[Index(com)], &endpoint);
    end.kind = FarEnd::External;
}

void Handheld::Disconnect(int com) {
    MutexLock lock(wiringMutex_);
    DisconnectLocked(com);
}

Handheld::FarEnd Handheld::FarEndOf(int com) const {
    MutexLock lock(wiringMutex_);
    return ends_[Index(com)].kind;
}

ScriptedPeer* Handheld::PeerOf(int com) {
    MutexLock lock(wiringMutex_);
    return ends_[Index(com)].peer.get();
}

bool Handheld::StartVcd(const std::string& path, const VcdOptions& options, std::string* error) {
    // Held throughout, so two callers cannot both start a recording. FarEndOf takes wiringMutex_
    // inside it, so code holding wiringMutex_ must not take this one.
    MutexLock lock(vcdMutex_);
    if (vcd_) {
        *error = "a waveform recording is running already (" + vcd_->Path() + ")";
        return false;
    }
    std::vector<VcdRecorder::Port> ports;
    VcdRecorder::Options recorderOptions;
    recorderOptions.limitBytes = options.limitBytes;
    recorderOptions.onStop = options.onStop;
    for (int com = 1; com <= kPorts; ++com) {
        const bool chosen = options.ports.empty()
                                ? FarEndOf(com) != FarEnd::None
                                : std::find(options.ports.begin(), options.ports.end(), com) != options.ports.end();
        if (!chosen) continue;
        const std::string name = "COM" + std::to_string(com);
        ports.push_back({name, uarts_[Index(com)].get()});
        if (FarEndOf(com) == FarEnd::Gps) recorderOptions.pulseScope = name;
    }
    recorderOptions.pulseLevel = gpio_->Level(board::kGpioGpsTimingPulse);
    vcd_ = VcdRecorder::Start(path, ports, recorderOptions, error);
    if (!vcd_) return false;
    VcdRecorder* recorder = vcd_.get();
    vcdPulseSubscription_ =
        gpio_->Subscribe(board::kGpioGpsTimingPulse, [recorder](unsigned, bool level) { recorder->OnPulse(level); });
    return true;
}

// Moves the recorder out under the lock, so of two concurrent callers one finishes the file and
// the other gets empty statistics.
VcdWriter::Stats Handheld::StopVcd() {
    std::unique_ptr<VcdRecorder> recorder;
    int subscription;
    {
        MutexLock lock(vcdMutex_);
        recorder = std::move(vcd_);
        subscription = vcdPulseSubscription_;
        vcdPulseSubscription_ = 0;
    }
    if (!recorder) return {};
    // The observer holds a raw pointer to the recorder, and unsubscribing waits for a running
    // call, so this must come before the recorder is destroyed on return.
    gpio_->Unsubscribe(subscription);
    return recorder->Stop();
}

bool Handheld::VcdRunning() const {
    MutexLock lock(vcdMutex_);
    return vcd_ != nullptr;
}

bool Handheld::TransceiverEnabled() const { return gpio_->Level(board::kGpioTransceiverEnable); }

bool Handheld::RingIndicatorLink() const { return gpio_->Level(board::kGpioRingIndicatorLink); }

std::vector<bool> Handheld::RingIndicatorLinkHistory() const {
    MutexLock lock(boardMutex_);
    return riHistory_;
}

// Requests are logged before the duplicate test, so asking twice for GPIO 105 leaves two records
// but one subscription, and a rising edge pulses the IRQ once. An out-of-range GPIO is refused
// unlogged. The mode is only recorded and does not change the routing.
bool Handheld::RouteGpioIrq(std::uint32_t gpio, std::uint32_t mode) {
    if (gpio >= GpioController::kLines) return false;
    MutexLock lock(boardMutex_);
    routeRequests_.push_back({gpio, mode});
    for (const Route& r : routes_) {
        if (r.gpio == gpio) return true;  // routed already (a second request of a new port)
    }
    const int id = gpio_->Subscribe(gpio, [this](unsigned g, bool level) { OnGpioEdge(g, level); });
    routes_.push_back({gpio, gpio + kGpioToIrqOffset, id, 0});
    return true;
}

void Handheld::OnGpioEdge(unsigned gpio, bool level) {
    if (!level) return;  // rising edges only
    unsigned irq = 0;
    {
        MutexLock lock(boardMutex_);
        for (Route& r : routes_) {
            if (r.gpio == gpio) {
                ++r.edges;
                irq = r.irq;
            }
        }
    }
    // Sent after boardMutex_ is released, so the interrupt controller's Edge runs without that
    // lock held.
    if (irq != 0) PulseIrq(irq);
}

std::vector<Handheld::GpioIrqRouteRecord> Handheld::GpioIrqRoutes() const {
    MutexLock lock(boardMutex_);
    return routeRequests_;
}

bool Handheld::GpioIrqRouted(unsigned gpio) const {
    MutexLock lock(boardMutex_);
    for (const Route& r : routes_) {
        if (r.gpio == gpio) return true;
    }
    return false;
}

// Zero means either no route or no rising edge yet; GpioIrqRouted tells the two apart.
std::uint64_t Handheld::RoutedPulses(unsigned gpio) const {
    MutexLock lock(boardMutex_);
    for (const Route& r : routes_) {
        if (r.gpio == gpio) return r.edges;
    }
    return 0;
}

}  // namespace sim
