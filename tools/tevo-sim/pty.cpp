/*
 * Creates a pseudo-terminal pair and pushes bytes into its master without blocking forever. Open
 * must succeed before the master or the path is used, and it closes whatever it had opened when a
 * step fails. WriteAll depends on the non-blocking mode set by Open, so that it can wait in short
 * polls and notice a stop request.
 */
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/sim_clock.h"

namespace tevo_sim {

Pty::~Pty() { Close(); }

bool Pty::Open(std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        // Comes after the message is built, because close may change errno.
        Close();
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof(name)) != 0) {
        *error = std::string("ptsname: ") + std::strerror(errno);
        Close();
        return false;
    }
    path_ = name;
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    keeper_ = ::open(name, O_RDWR | O_NOCTTY);
    if (keeper_ < 0) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        Close();
        return false;
    }
    // With a full buffer, write now fails with EAGAIN instead of blocking, which WriteAll relies
    // on.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    termios raw{};
    if (tcgetattr(keeper_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(keeper_, TCSANOW, &raw);
    }
    return true;
}

bool Pty::WriteAll(const void* data, std::size_t length, const std::atomic<bool>& stop) {
    auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t offset = 0;
    while (offset < length) {
        if (stop) return false;
        ssize_t put = ::write(master_, bytes + offset, length - offset);
        if (put > 0) {
            // A write may be partial: of 10 bytes with 6 taken, the next round sends the last 4. A
            // length of 0 returns true at once.
            offset += static_cast<std::size_t>(put);
        } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd fd{master_, POLLOUT, 0};
            sim::SimClock::ExternalBlock waiting("waiting for room on a pty");
            // The timeout of 100 ms bounds how long a set stop flag goes unseen while the program
            // is not reading.
            poll(&fd, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

void Pty::Close() {
    if (keeper_ >= 0) ::close(keeper_);
    if (master_ >= 0) ::close(master_);
    // The reset to -1 makes a second Close, such as the destructor's, do nothing.
    keeper_ = master_ = -1;
}

}  // namespace tevo_sim
