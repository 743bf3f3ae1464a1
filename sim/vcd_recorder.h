// Records the lines of UART ports as a Value Change Dump (vcd_writer.h), in simulated time: for
// each port, in a scope of its own, TX and RX at bit level, RTS, CTS, DTR, DSR, DCD, RI and the
// UART's interrupt output; and the GPS timing pulse. The UARTs report what happens at their cable
// through line observers (line_observer.h); frames are laid out bit by bit (line_waveform.h).
//
// Wires are named PORT_SIGNAL (COM4_TX, COM4_RTS, ...) so that tools which flatten the scopes
// (sigrok, PulseView) still tell the ports apart; the pulse is GPS_PPS.
//
// The GPS pulse: the receiver model raises and drops it at one instant; the dump shows its rise
// at that instant and its fall 1 us later, so that a viewer draws it.
//
// What the dump shows of a break: TX held at space from the moment the UART sets it until it is
// cleared; on the receiving end's RX, the one break frame the line delivers (a frame time of
// space), since that is all a receiver learns of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/uart_model.h"
#include "sim/vcd_writer.h"

namespace sim {

class VcdRecorder {
public:
    struct Port {
        std::string name;  // scope and wire prefix, e.g. "COM4"
        UartModel* uart;
    };
    struct Options {
        std::uint64_t limitBytes = 256ull << 20;
        // The scope that holds the GPS_PPS wire (the port the receiver is on); "" for a scope
        // "board" of its own.
        std::string pulseScope;
        bool pulseLevel = false;  // the pulse's level now
        std::function<void(const std::string& note)> onStop;  // see VcdWriterOptions
    };

    // Writes the header and starts observing the ports; null with a message when the file cannot
    // be written.
    static std::unique_ptr<VcdRecorder> Start(const std::string& path, const std::vector<Port>& ports,
                                              const Options& options, std::string* error);
    ~VcdRecorder();
    VcdRecorder(const VcdRecorder&) = delete;
    VcdRecorder& operator=(const VcdRecorder&) = delete;

    // The GPS timing pulse changed level now. The receiver's pulse has no width (it rises and
    // falls at one instant); the dump draws it kPulseWidth wide from its rise.
    static constexpr SimClock::duration kPulseWidth = std::chrono::microseconds(1);
    void OnPulse(bool level);
    // Stops observing and completes the file. Idempotent.
    VcdWriter::Stats Stop();
    const std::string& Path() const { return writer_->Path(); }

private:
    class PortObserver;
    VcdRecorder() = default;

    // Set up by Start; the writer has a lock of its own.
    std::shared_ptr<VcdWriter> writer_;
    std::vector<std::pair<UartModel*, std::shared_ptr<PortObserver>>> observers_;
    VcdWriter::Wire pulse_ = 0;
    // OnPulse's: the GPIO controller tells its changes one at a time.
    SimClock::time_point lastRise_{};
    // Stop's, which the owner calls.
    bool stopped_ = false;
    VcdWriter::Stats final_;
};

}  // namespace sim
