// A real Linux serial device (a USB adapter, one end of a pty pair) opened raw for tevo-sim: its
// termios set from a simulated line's rate and frame format (the exact rate, through termios2),
// its modem lines read and driven where it has them, breaks sent. Kept in a file of its own: the
// kernel's termios2 definitions cannot share one with <termios.h>.
#pragma once

#include <cstdint>
#include <string>

#include "sim/line_types.h"

namespace tevo_sim {

class TtyDevice {
public:
    TtyDevice() = default;
    ~TtyDevice();
    TtyDevice(const TtyDevice&) = delete;
    TtyDevice& operator=(const TtyDevice&) = delete;

    // Opens the device (non-blocking, not as a controlling terminal) and checks it is a terminal;
    // false with a message.
    bool Open(const std::string& path, std::string* error);
    void Close();
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }

    // Raw, receiver on, modem control lines ignored for opening (CLOCAL), no flow control of its
    // own; parity and framing errors and breaks marked in the input (PARMRK: 0xFF 0x00 X for a bad
    // character X, 0xFF 0x00 0x00 for a break, 0xFF 0xFF for a 0xFF). The settings the device
    // took are read back into *taken (a pty keeps 8 bits without parity whatever it is asked).
    bool Configure(const sim::LineSettings& settings, sim::LineSettings* taken, std::string* error);

    // Modem lines: false when the device has none (a pty).
    bool ReadModemLines(sim::ModemLevels* inputs) const;  // CTS, DSR, DCD, RI
    bool DriveModemLines(bool rts, bool dtr) const;
    void SendBreak() const;
    // A Unix98 pty (the slave side).
    bool IsPty() const { return pty_; }

private:
    int fd_ = -1;
    std::string path_;
    bool pty_ = false;
};

}  // namespace tevo_sim
