// Kept apart: the kernel's termios2 definitions cannot share a file with <termios.h>.
#include "pty_termios.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// Declared by hand with C linkage, so the calls below reach the C library's ioctl without its
// headers.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace tevo_sim {

namespace {

// The B constants are codes, not rates: B9600 gives 9600 through its case. BOTHER marks an
// arbitrary rate held as a plain number in c_ospeed, and codes without a case, such as B500000,
// use that field too.
unsigned RateOf(const struct termios2& t) {
    if ((t.c_cflag & CBAUD) == BOTHER) return t.c_ospeed;
    switch (t.c_cflag & CBAUD) {
        case B50: return 50;
        case B75: return 75;
        case B110: return 110;
        case B150: return 150;
        case B300: return 300;
        case B600: return 600;
        case B1200: return 1200;
        case B1800: return 1800;
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        case B921600: return 921600;
        default: return t.c_ospeed;
    }
}

// The settings with their exact rate. Where termios2 is missing (qemu-user, which runs the 32-bit
// ARM build, has no TCGETS2) the plain termios still names every standard rate; a rate set with
// BOTHER then reads as 0, unknown.
bool GetSettings(int fd, struct termios2* t) {
    if (ioctl(fd, TCGETS2, t) == 0) return true;
    struct termios plain {};
    if (ioctl(fd, TCGETS, &plain) != 0) return false;
    *t = {};
    t->c_iflag = plain.c_iflag;
    t->c_oflag = plain.c_oflag;
    t->c_cflag = plain.c_cflag;
    t->c_lflag = plain.c_lflag;
    t->c_line = plain.c_line;
    for (unsigned i = 0; i < sizeof(plain.c_cc) && i < sizeof(t->c_cc); ++i) t->c_cc[i] = plain.c_cc[i];
    return true;
}

}  // namespace

bool ReadPtyLineSettings(int masterFd, PtyLineSettings* settings) {
    struct termios2 t {};
    if (!GetSettings(masterFd, &t)) return false;
    settings->baud = RateOf(t);
    settings->rtscts = (t.c_cflag & CRTSCTS) != 0;
    settings->xonxoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    return true;
}

bool FollowPtySettings(int masterFd) {
    struct termios2 t {};
    if (ioctl(masterFd, TCGETS2, &t) == 0) {
        t.c_lflag |= EXTPROC;
        if (ioctl(masterFd, TCSETS2, &t) != 0) return false;
    } else {
        struct termios plain {};  // no termios2: see GetSettings
        if (ioctl(masterFd, TCGETS, &plain) != 0) return false;
        plain.c_lflag |= EXTPROC;
        if (ioctl(masterFd, TCSETS, &plain) != 0) return false;
    }
    int on = 1;
    return ioctl(masterFd, TIOCPKT, &on) == 0;
}

}  // namespace tevo_sim
