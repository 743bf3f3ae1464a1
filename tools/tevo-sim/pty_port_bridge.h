// Exposes a port's application side as a pty: bytes a Linux program writes go through COM_Write,
// the port's data comes back through COM_Read, and the program's own termios changes (rate, flow
// control) reach the port's DCB.
#pragma once

#include <atomic>
#include <string>

#include "comm_helpers.h"
#include "pty.h"
#include "sim/sim_thread.h"

namespace tevo_sim {

class PtyPortBridge {
public:
    explicit PtyPortBridge(int com) : com_(com) {}
    ~PtyPortBridge() { Stop(); }

    // False with a message; *refused tells a setting the port does not take from a failure of
    // the host (pty, device file).
    bool Start(const PortSettings& settings, std::string* error, bool* refused = nullptr);
    // Closes the device file (which wakes the driver calls) and joins both threads.
    void Stop();
    const std::string& Path() const { return pty_.Path(); }
    int Com() const { return com_; }

private:
    void ProgramToPort();
    void PortToProgram();
    void FollowProgramSettings();

    int com_;
    Pty pty_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    PortSettings settings_;
    std::atomic<bool> stop_{false};
    sim::Thread toPort_;
    sim::Thread toProgram_;
};

}  // namespace tevo_sim
