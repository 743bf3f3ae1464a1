// A real Linux serial device at the far end of a port's cable (a USB adapter, one end of a pty
// pair): characters the UART sends go out on the device, characters from the device reach the
// UART at the simulated line's timing, one character time each, through a line transmitter.
//
// The device's termios follow the UART's rate and frame format (LCR and the divisor) — or, with
// a fixed rate, only its frame format: a UART at another rate then receives garbled characters,
// as from any device at another rate, and the device gets what a receiver at its rate would make
// of the UART's frames. Parity and framing errors and breaks the device reports reach the UART as
// such. The modem lines are wired straight through: the UART's RTS and DTR drive the device's
// (TIOCMSET), the device's CTS, DSR, DCD and RI reach the UART (TIOCMGET, read every 10 ms). A
// device without modem lines (a pty has none) holds CTS, DSR and DCD on, as a device that is
// there and ready.
//
// The device is read by a thread that blocks in poll outside the clock, and written by another
// that waits on the clock for characters. The real clock only: time that jumps (virtual) or that
// is not the device's (free) cannot meet a device's own timing.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "sim/clock_wait.h"
#include "sim/line_endpoint.h"
#include "sim/line_transmitter.h"
#include "sim/sim_thread.h"
#include "sim/uart_model.h"
#include "tty_device.h"

namespace tevo_sim {

class TtyWire : public sim::LineEndpoint {
public:
    // fixedBaud 0: the device follows the UART's rate.
    TtyWire(int com, sim::UartModel& uart, std::string path, unsigned fixedBaud);
    ~TtyWire() override;

    // Opens and configures the device and starts both threads; false with a message.
    bool Start(std::string* error);
    void Stop();
    const std::string& Path() const { return path_; }
    bool HasModemLines() const { return modemLines_; }
    bool IsPty() const { return device_.IsPty(); }
    // "COM4.wire=/dev/ttyUSB0" followed by what the device is and lacks.
    std::string Description() const;

    std::string EndpointName() const override;
    void OnLineCharacter(const sim::LineChar& ch) override;
    void OnModemInput(sim::ModemSignal signal, bool level) override;
    sim::ModemLevels DrivenOutputs() const override;

private:
    struct Outgoing {
        enum class Kind { Byte, Break, Settings, ModemLines } kind;
        std::uint8_t value = 0;
        sim::LineSettings settings;  // Settings: the UART's
    };

    // The settings the device is to have for the UART's settings now.
    sim::LineSettings WantedLocked(const sim::LineSettings& uart) const;
    bool ApplySettings(const sim::LineSettings& wanted, std::string* error);
    void ReadDevice();
    void WriteDevice();
    bool WriteAll(const std::string& bytes);
    // Turns the device's input (PARMRK marks) into frames for the UART.
    void Parse(const unsigned char* data, std::size_t length, const sim::LineSettings& settings);
    void PollModemLines();

    const int com_;
    sim::UartModel& uart_;
    const std::string path_;
    const unsigned fixedBaud_;
    TtyDevice device_;
    bool modemLines_ = false;
    sim::LineTransmitter transmitter_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    sim::ClockCondition ready_;
    std::deque<Outgoing> outgoing_;
    sim::LineSettings wanted_;       // what the device was asked for
    sim::LineSettings frames_;       // the settings of the frames that come from the device
    sim::LineSettings followed_;     // the UART settings `wanted_` was made for
    bool haveUartRate_ = false;      // followed_ came from a UART with a rate
    sim::ModemLevels inputs_;        // the device's CTS, DSR, DCD, RI
    bool rts_ = false, dtr_ = false; // the UART's, to be driven onto the device
    int markState_ = 0;              // PARMRK parser: bytes of a mark seen (0, 1 or 2)
    std::string lastError_;

    sim::Thread reader_;
    sim::Thread writer_;
};

}  // namespace tevo_sim
