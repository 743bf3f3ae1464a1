/*
 * Counts failures and run totals, and runs the two gates the soak's threads pass through.
 * Application calls are counted in and out, so a suspend can shut the gate, wait for the count to
 * drain and only then put the devices to sleep. Each open port has a thread looping on comm
 * events; opening starts it, and closing the handle ends it before the port can be reused.
 */
#include <cstdio>

#include "bench/soak/soak.h"
#include "host/strings_util.h"

namespace soak {

namespace {
std::atomic<std::uint64_t> g_failures{0};
std::mutex g_printMutex;
}  // namespace

double SimSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Callable from several threads: the atomic increment gives each failure its own number, so
// exactly one caller gets 41 and prints the closing note. Later failures still count towards the
// result.
void Fail(const std::string& what) {
    const std::uint64_t n = ++g_failures;
    if (n <= 40) {
        std::lock_guard lock(g_printMutex);
        std::printf("FAIL at %.3f s: %s\n", SimSeconds(), what.c_str());
        std::fflush(stdout);
    } else if (n == 41) {
        std::printf("(further failures are only counted)\n");
    }
}

bool Failed() { return g_failures.load() != 0; }
std::uint64_t FailureCount() { return g_failures.load(); }

std::function<std::string(int com)> g_uartFacts;

Figures& Totals() {
    static Figures figures;
    return figures;
}

// For example 115200 baud, 7 bits, EVENPARITY (2) and TWOSTOPBITS give "115200,7E2". A parity
// above 4 prints as N.
std::string LineSettings::Text() const {
    static const char parities[] = "NOEMS";
    char text[48];
    std::snprintf(text, sizeof text, "%u,%u%c%s", baud, bits, parities[parity < 5 ? parity : 0],
                  stop == TWOSTOPBITS ? "2" : "1");
    return text;
}

// ---- System ----

void System::Enter() {
    std::unique_lock lock(mutex_);
    changed_.Wait(lock, [&] { return !sleeping_; }, "system asleep");
    ++active_;
}

void System::Leave() {
    std::unique_lock lock(mutex_);
    --active_;
    changed_.NotifyAll();
}

std::string System::Log() {
    std::lock_guard lock(mutex_);
    return log_;
}

void System::WaitAwake() {
    std::unique_lock lock(mutex_);
    changed_.Wait(lock, [&] { return !sleeping_; }, "system asleep");
}

void System::Suspend() {
    {
        std::unique_lock lock(mutex_);
        changed_.Wait(lock, [&] { return !sleeping_; }, "system asleep");
        // Set before waiting for active_ to reach zero; otherwise new calls could keep entering
        // and hold the suspend off indefinitely.
        sleeping_ = true;
        changed_.Wait(lock, [&] { return active_ == 0; }, "application calls before a suspend");
        ++started_;
        lastSuspendAt_ = SimSeconds();
        log_ += " suspend@" + std::to_string(SimSeconds());
        // Drops the oldest text, so the log may begin in the middle of an entry.
        if (log_.size() > 400) log_.erase(0, log_.size() - 400);
    }
    dm_.Suspend();
}

void System::Resume() {
    // The devices resume before the gate opens, so no waiting application call reaches a driver
    // that is still suspended.
    dm_.Resume();
    std::unique_lock lock(mutex_);
    ++ended_;
    lastResumeAt_ = SimSeconds();
    log_ += " resume@" + std::to_string(SimSeconds());
    sleeping_ = false;
    changed_.NotifyAll();
}

// ---- AppPort ----

AppPort::AppPort(int com)
    : com_(com), name_(host::Utf16("COM" + std::to_string(com) + ":")), label_("COM" + std::to_string(com)) {}

AppPort::~AppPort() { Close(); }

bool AppPort::Apply(const LineSettings& settings, bool handshake) {
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    // Starting from the port's current state keeps the DCB fields not set below as they are.
    if (!GetCommState(handle_, &dcb)) return false;
    dcb.BaudRate = settings.baud;
    dcb.ByteSize = settings.bits;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stop;
    dcb.fBinary = 1;
    dcb.fParity = settings.parity != NOPARITY;
    dcb.fOutxCtsFlow = handshake;
    dcb.fOutxDsrFlow = 0;
    dcb.fRtsControl = handshake ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    if (!SetCommState(handle_, &dcb)) return false;
    settings_ = settings;
    return true;
}

bool AppPort::Open(const LineSettings& settings, bool handshake, const COMMTIMEOUTS& timeouts, DWORD eventMask) {
    handle_ = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        Fail(label_ + ": open failed, error " + std::to_string(GetLastError()));
        return false;
    }
    COMMTIMEOUTS t = timeouts;
    if (!Apply(settings, handshake) || !SetCommTimeouts(handle_, &t) || !SetCommMask(handle_, eventMask)) {
        Fail(label_ + ": setting up " + settings.Text() + " failed, error " + std::to_string(GetLastError()));
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return false;
    }
    // Cleared before the thread starts, or a second open's loop would quit after its first wait.
    closing_ = false;
    waiter_ = sim::Thread(label_ + " comm events", [this] { WaitLoop(); });
    // Reached only on success, so a failed open leaves the epoch even.
    ++epoch_;
    return true;
}

void AppPort::Close() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    closing_ = true;
    // The close releases the comm-event wait.
    if (!CloseHandle(handle_)) Fail(label_ + ": close failed, error " + std::to_string(GetLastError()));
    // handle_ keeps its value until the join because the loop still reads it.
    if (waiter_.joinable()) waiter_.join();
    handle_ = INVALID_HANDLE_VALUE;
    ++epoch_;
}

void AppPort::WaitLoop() {
    for (;;) {
        DWORD events = 0;
        const BOOL ok = WaitCommEvent(handle_, &events, nullptr);
        if (!ok || closing_.load()) return;
        ++events_.waits;
        if (events == 0) {
            // Only a mask change ends a wait with nothing; the soak changes no mask while a
            // wait runs.
            if (++events_.empty == 100) Fail(label_ + ": comm-event waits keep ending with no event");
            continue;
        }
        // One wait can report several bits. EV_RXCHAR with EV_CTS and EV_DSR adds one to rxchar
        // and one to modem, so these count waits, not characters or line changes.
        if (events & EV_RXCHAR) ++events_.rxchar;
        if (events & EV_TXEMPTY) ++events_.txempty;
        if (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) ++events_.modem;
        if (events & EV_ERR) ++events_.errors;
        if (events & EV_BREAK) ++events_.breaks;
        if (events & EV_POWER) ++events_.power;
    }
}

}  // namespace soak
