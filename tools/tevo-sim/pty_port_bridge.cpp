/*
 * Carries bytes between a Linux program's pty and a COM port opened through the driver, with one
 * thread for each direction. Start sets up the pty, then the port and its settings, and launches
 * the threads last, so they find everything ready. The thread reading the program also gets the
 * pty's control packets and turns them into new port settings. Stop closes the port first to
 * release the threads, joins them, and closes the pty at the end.
 */
#include "pty_port_bridge.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pty_termios.h"

namespace tevo_sim {

// A failure part way leaves the pty or the handle open; Stop, run by the destructor, releases them
// and skips threads that were never started.
bool PtyPortBridge::Start(const PortSettings& settings, std::string* error, bool* refused) {
    if (refused != nullptr) *refused = false;
    if (!pty_.Open(error)) return false;
    // Needed before any read, since ProgramToPort expects the leading status byte of packet mode.
    if (!FollowPtySettings(pty_.Master())) {
        *error = "cannot follow the settings of " + pty_.Path();
        return false;
    }
    port_ = OpenPort(com_, error);
    if (port_ == INVALID_HANDLE_VALUE) return false;
    // Written before the threads exist and afterwards touched only by the thread in ProgramToPort,
    // so it needs no lock.
    settings_ = settings;
    if (!ApplySettings(port_, settings, error)) {
        if (refused != nullptr) *refused = true;
        return false;
    }
    if (!SetReturnAfter(port_, 100)) {
        *error = LastErrorText("SetCommTimeouts");
        return false;
    }
    const std::string name = "COM" + std::to_string(com_) + " application pty";
    toPort_ = sim::Thread(name + " to the port", [this] { ProgramToPort(); });
    toProgram_ = sim::Thread(name + " to the program", [this] { PortToProgram(); });
    return true;
}

void PtyPortBridge::Stop() {
    stop_ = true;
    // Closing wakes the driver calls of both threads; the handle member changes only after they
    // have ended, since they read it.
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    if (toPort_.joinable()) toPort_.join();
    if (toProgram_.joinable()) toProgram_.join();
    port_ = INVALID_HANDLE_VALUE;
    pty_.Close();
}

void PtyPortBridge::ProgramToPort() {
    // One status byte plus up to 4096 bytes of data.
    unsigned char buffer[4097];
    while (!stop_) {
        pollfd fd{pty_.Master(), POLLIN, 0};
        int ready;
        {
            sim::SimClock::ExternalBlock waiting("reading the program on a pty");
            // Wakes at least every 100 ms to look at stop_, as closing the port does not end a
            // poll on the pty.
            ready = poll(&fd, 1, 100);
        }
        if (ready <= 0 || (fd.revents & POLLIN) == 0) continue;
        ssize_t got = read(pty_.Master(), buffer, sizeof(buffer));
        if (got <= 0) continue;
        // Packet mode: a status byte leads every read; 0 means data follows.
        if (buffer[0] != TIOCPKT_DATA) {
            if (buffer[0] & TIOCPKT_IOCTL) FollowProgramSettings();
            continue;
        }
        // Skips the status byte. For a read of 5 bytes offset starts at 1 and 4 are offered; if
        // the driver takes 3, offset becomes 4 and the last byte goes in the next round.
        DWORD offset = 1;
        while (!stop_ && offset < static_cast<DWORD>(got)) {
            DWORD written = 0;
            if (!WriteFile(port_, buffer + offset, static_cast<DWORD>(got) - offset, &written, nullptr)) return;
            offset += written;
        }
    }
}

void PtyPortBridge::PortToProgram() {
    unsigned char buffer[4096];
    while (!stop_) {
        DWORD got = 0;
        if (!ReadFile(port_, buffer, sizeof(buffer), &got, nullptr)) return;
        // A read that returned no bytes passes through here as a successful write of length 0, and
        // the loop checks stop_ again.
        if (!pty_.WriteAll(buffer, got, stop_)) return;
    }
}

void PtyPortBridge::FollowProgramSettings() {
    PtyLineSettings seen;
    if (!ReadPtyLineSettings(pty_.Master(), &seen)) return;
    PortSettings wanted = settings_;
    // A rate of 0 means unknown and keeps the current one. The fields other than rate and flow are
    // carried over from settings_ unchanged.
    if (seen.baud != 0) wanted.baud = seen.baud;
    // A pty carries no modem lines: flow control asked by the program replaces the configured one.
    if (seen.rtscts)
        wanted.flow = PortSettings::Flow::RtsCts;
    else if (seen.xonxoff)
        wanted.flow = PortSettings::Flow::XonXoff;
    else
        wanted.flow = PortSettings::Flow::None;
    // A report that changes neither rate nor flow ends here, without touching the port or
    // printing.
    if (wanted.baud == settings_.baud && wanted.flow == settings_.flow) return;
    std::string error;
    if (ApplySettings(port_, wanted, &error)) {
        // Updated only on success, so after a refusal the same request from the program is tried
        // again at its next report.
        settings_ = wanted;
        std::printf("COM%d: %s (from the program on %s)\n", com_, ToString(wanted).c_str(), pty_.Path().c_str());
    } else {
        std::printf("COM%d: %s\n", com_, error.c_str());
    }
    std::fflush(stdout);
}

}  // namespace tevo_sim
