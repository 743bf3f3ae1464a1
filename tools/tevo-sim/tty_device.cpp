// Kept apart: the kernel's termios2 definitions cannot share a file with <termios.h>.
#include "tty_device.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

// Declared by hand: the headers above give the request codes and structures but not the function.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace tevo_sim {

namespace {

// Modem line bits of TIOCMGET/TIOCMSET (asm-generic/termios.h, which cannot be included here
// beside <asm/termbits.h> on every architecture).
constexpr int kTiocmDtr = 0x002, kTiocmRts = 0x004, kTiocmCts = 0x020, kTiocmCar = 0x040, kTiocmRng = 0x080,
              kTiocmDsr = 0x100;

// Has to run before another system call can change errno; Open() therefore builds its message
// before it calls Close().
std::string Errno() { return std::strerror(errno); }

tcflag_t SizeBits(unsigned dataBits) {
    switch (dataBits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

unsigned DataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5: return 5;
        case CS6: return 6;
        case CS7: return 7;
        default: return 8;
    }
}

// The constant of a standard rate (0 for another).
speed_t StandardRate(unsigned baud) {
    // The codes need not equal the rates, so both directions go through this table. RateOfCode()
    // has its own list of rates to try, and a rate added here must be added there.
    static const struct {
        unsigned baud;
        speed_t code;
    } kRates[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
                  {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
                  {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
                  {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
                  {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
                  {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                  {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& r : kRates)
        if (r.baud == baud) return r.code;
    // This is B0, which no entry uses, so it can stand for a rate without a constant.
    return 0;
}

unsigned RateOfCode(speed_t code) {
    for (unsigned baud : {50u, 75u, 110u, 134u, 150u, 200u, 300u, 600u, 1200u, 1800u, 2400u, 4800u, 9600u, 19200u,
                          38400u, 57600u, 115200u, 230400u, 460800u, 500000u, 576000u, 921600u, 1000000u, 1152000u,
                          1500000u, 2000000u, 2500000u, 3000000u, 3500000u, 4000000u})
        if (StandardRate(baud) == code) return baud;
    return 0;
}

// The settings with their exact rate. Where termios2 is missing (qemu-user, which runs the 32-bit
// ARM build, has no TCGETS2) the plain termios carries the standard rates only.
bool GetSettings(int fd, struct termios2* t, bool* plain) {
    *plain = false;
    if (ioctl(fd, TCGETS2, t) == 0) return true;
    struct termios old {};
    if (ioctl(fd, TCGETS, &old) != 0) return false;
    *plain = true;
    *t = {};
    t->c_iflag = old.c_iflag;
    t->c_oflag = old.c_oflag;
    t->c_cflag = old.c_cflag;
    t->c_lflag = old.c_lflag;
    t->c_line = old.c_line;
    for (unsigned i = 0; i < sizeof(old.c_cc) && i < sizeof(t->c_cc); ++i) t->c_cc[i] = old.c_cc[i];
    // The rate is taken from its code in c_cflag, and both speeds are filled from it; a code
    // without a known rate leaves 0.
    t->c_ispeed = t->c_ospeed = RateOfCode(old.c_cflag & CBAUD);
    return true;
}

bool SetSettings(int fd, const struct termios2& t, bool plain) {
    // TCSETSW2 here and TCSETSW below wait for pending output to drain, so the call can block for
    // as long as that takes.
    if (!plain) return ioctl(fd, TCSETSW2, &t) == 0;
    const speed_t code = StandardRate(t.c_ospeed);
    // The plain termios cannot carry a rate such as 31250. Setting errno gives the caller's
    // message a reason, as a failed ioctl would.
    if (code == 0) {
        errno = EINVAL;
        return false;
    }
    struct termios old {};
    old.c_iflag = t.c_iflag;
    old.c_oflag = t.c_oflag;
    // Both rate fields are cleared, as t may hold BOTHER in them; an input field of 0 means the
    // output rate.
    old.c_cflag = (t.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | code;
    old.c_lflag = t.c_lflag;
    old.c_line = t.c_line;
    for (unsigned i = 0; i < sizeof(old.c_cc) && i < sizeof(t.c_cc); ++i) old.c_cc[i] = t.c_cc[i];
    return ioctl(fd, TCSETSW, &old) == 0;
}

}  // namespace

TtyDevice::~TtyDevice() { Close(); }

bool TtyDevice::Open(const std::string& path, std::string* error) {
    Close();
    // O_NONBLOCK keeps the open from waiting for carrier and makes later reads and writes return
    // EAGAIN instead of blocking, so callers have to poll.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot open " + path + ": " + Errno();
        return false;
    }
    path_ = path;
    struct termios2 t {};
    bool plain = false;
    // Doubles as the terminal test: a regular file opens but has no termios and fails here.
    if (!GetSettings(fd_, &t, &plain)) {
        *error = path + " is not a serial device (" + Errno() + ")";
        Close();
        return false;
    }
    // Unix98 pty slaves have majors 136 to 143.
    struct stat st {};
    pty_ = fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    return true;
}

// May be called repeatedly. path_ and pty_ keep their values, so IsPty() still answers for the
// last device opened.
void TtyDevice::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Sets the device, then reads it back, since a driver may alter what it cannot do and still report
// success. *taken is written only at the end; if the second read fails, the device has already
// been set.
bool TtyDevice::Configure(const sim::LineSettings& settings, sim::LineSettings* taken, std::string* error) {
    struct termios2 t {};
    bool plain = false;
    if (!GetSettings(fd_, &t, &plain)) {
        *error = "cannot read the settings of " + path_ + ": " + Errno();
        return false;
    }
    const sim::FrameFormat& f = settings.format;
    // Assigned whole, not or-ed in, so that flags left by an earlier program go: XON/XOFF, CR and
    // NL translation, echo, line editing.
    t.c_iflag = INPCK | PARMRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // A standard rate by its constant, as other programs (stty) read it back; any other exactly.
    const unsigned baud = static_cast<unsigned>(std::lround(settings.baud));
    const speed_t standard = StandardRate(baud);
    // For 115200 the constant fills the output field and the input field stays 0, which means the
    // same rate. For 31250 BOTHER goes into both fields, and the kernel takes the numbers in
    // c_ispeed and c_ospeed, set below.
    t.c_cflag = SizeBits(f.dataBits) | CREAD | CLOCAL | (standard != 0 ? standard : BOTHER | (BOTHER << IBSHIFT));
    if (f.stopBits != sim::StopBits::One) t.c_cflag |= CSTOPB;  // 1.5 with 5 data bits, else 2
    switch (f.parity) {
        case sim::Parity::None: break;
        case sim::Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
        case sim::Parity::Even: t.c_cflag |= PARENB; break;
        // CMSPAR makes the parity bit a fixed one, and PARODD then chooses 1 (mark) or 0 (space).
        case sim::Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case sim::Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    t.c_ispeed = t.c_ospeed = baud;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // What was sent before the change goes out at the old settings first.
    if (!SetSettings(fd_, t, plain)) {
        *error = "cannot set " + path_ + " to " + sim::ToString(settings) + ": " + Errno();
        return false;
    }
    struct termios2 back {};
    if (!GetSettings(fd_, &back, &plain)) {
        *error = "cannot read the settings of " + path_ + ": " + Errno();
        return false;
    }
    sim::LineSettings got;
    // BOTHER says that the rate is in c_ospeed; otherwise the code gives it, in the plain case
    // too.
    got.baud = (back.c_cflag & CBAUD) == BOTHER ? back.c_ospeed : RateOfCode(back.c_cflag & CBAUD);
    got.format.dataBits = DataBitsOf(back.c_cflag);
    // CSTOPB alone does not tell 1.5 from 2 stop bits, so the data bits have to be decoded before
    // it.
    got.format.stopBits = (back.c_cflag & CSTOPB) == 0    ? sim::StopBits::One
                          : got.format.dataBits == 5 ? sim::StopBits::OneAndHalf
                                                     : sim::StopBits::Two;
    if ((back.c_cflag & PARENB) == 0) {
        got.format.parity = sim::Parity::None;
    } else if (back.c_cflag & CMSPAR) {
        got.format.parity = (back.c_cflag & PARODD) ? sim::Parity::Mark : sim::Parity::Space;
    } else {
        got.format.parity = (back.c_cflag & PARODD) ? sim::Parity::Odd : sim::Parity::Even;
    }
    // A driver may round the rate to what its clock makes; a pty keeps whatever it is told.
    if (got.baud <= 0) got.baud = settings.baud;
    *taken = got;
    return true;
}

// Failure leaves *inputs as it was; TtyWire::Start() takes it to mean a device without modem
// lines.
bool TtyDevice::ReadModemLines(sim::ModemLevels* inputs) const {
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    *inputs = sim::ModemLevels()
                  .With(sim::ModemSignal::Cts, (bits & kTiocmCts) != 0)
                  .With(sim::ModemSignal::Dsr, (bits & kTiocmDsr) != 0)
                  .With(sim::ModemSignal::Dcd, (bits & kTiocmCar) != 0)
                  .With(sim::ModemSignal::Ri, (bits & kTiocmRng) != 0);
    return true;
}

bool TtyDevice::DriveModemLines(bool rts, bool dtr) const {
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    // Starts from the bits just read, as TIOCMSET replaces the whole set and only RTS and DTR may
    // change here.
    bits = (bits & ~(kTiocmRts | kTiocmDtr)) | (rts ? kTiocmRts : 0) | (dtr ? kTiocmDtr : 0);
    return ioctl(fd_, TIOCMSET, &bits) == 0;
}

void TtyDevice::SendBreak() const {
    // About a quarter of a second of space (tcsendbreak(fd, 0)); a pty has no break and ignores it.
    ioctl(fd_, TCSBRK, 0);
}

}  // namespace tevo_sim
