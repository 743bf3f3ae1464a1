/*
 * Reads the NMEA stream of COM2 on its own thread and reports whatever a working receiver and
 * driver should not deliver. Run waits for a comm event, drains the port and hands the bytes to
 * Take, which cuts them into sentences for Sentence to judge. Each sentence carries the
 * generation, a number that moves with every suspend, resume, open and close; a defect is a
 * failure if that number has stayed the same and the system is awake. Another thread ends the loop
 * with RequestStop and then Join, and reaches the port through the atomic handle.
 */
#include "bench/soak/gps_app.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/strings_util.h"

namespace soak {

namespace {

// Returns immediately with what the ring holds: the application waits for EV_RXCHAR instead.
constexpr COMMTIMEOUTS kNonBlocking = {MAXDWORD, 0, 0, 0, 0};
// Open and RequestStop set the same mask, so setting it again ends a wait without changing which
// events are watched.
constexpr DWORD kMask = EV_RXCHAR | EV_ERR | EV_POWER;

// Tests form and checksum and leaves the text between '$' and '*' in *body. "$GPGGA*56\r\n" has 11
// characters: the '*' must be at 11 - 5 = 6, the body is 11 - 6 = 5 long, and the XOR of its
// characters is 0x56. *body may be written even when the result is false.
bool ValidSentence(const std::string& s, std::string* body) {
    // "$" body "*HH\r\n"
    if (s.size() < 9 || s[0] != '$' || s.compare(s.size() - 2, 2, "\r\n") != 0 || s[s.size() - 5] != '*') return false;
    *body = s.substr(1, s.size() - 6);
    std::uint8_t sum = 0;
    for (char c : *body) {
        // A '$' or '*' in the body means that two sentences ran together. Bytes from 0x80 up fail
        // as well, whether char is signed (below 0x20) or not (above 0x7E).
        if (c == '$' || c == '*' || c < 0x20 || c > 0x7E) return false;
        sum ^= static_cast<std::uint8_t>(c);
    }
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    return s.compare(s.size() - 4, 2, hex) == 0;
}

// Seconds since midnight from the first field, or -1 when six digits do not follow the first
// comma. "GPGGA,010203.00" gives 3600 + 120 + 3 = 3723.
long SecondOfDay(const std::string& body) {
    // GPGGA,hhmmss.ss,... / GPRMC,hhmmss.ss,...
    const auto comma = body.find(',');
    if (comma == std::string::npos || body.size() < comma + 7) return -1;
    const std::string t = body.substr(comma + 1, 6);
    for (char c : t) {
        if (c < '0' || c > '9') return -1;
    }
    return std::atol(t.substr(0, 2).c_str()) * 3600 + std::atol(t.substr(2, 2).c_str()) * 60 +
           std::atol(t.substr(4, 2).c_str());
}

}  // namespace

GpsApp::GpsApp(System& system, std::uint64_t seed) : system_(system), rng_(seed) {}

// Waits without asking the thread to stop: call RequestStop first, or this lasts as long as Run
// does.
GpsApp::~GpsApp() { Join(); }

void GpsApp::Start() {
    // Gives LastSentence a sensible value before the first sentence arrives.
    lastSentence_ = Clock::now().time_since_epoch().count();
    thread_ = sim::Thread("GPS application", [this] { Run(); });
}

void GpsApp::RequestStop() {
    stop_ = true;
    // A mask change ends the application's comm-event wait.
    AppCall call(system_);
    const HANDLE h = handle_.load();
    if (h != INVALID_HANDLE_VALUE) SetCommMask(h, kMask);
}

void GpsApp::Join() {
    if (thread_.joinable()) thread_.join();
}

// Changes with every suspend, resume, close and open: a sentence that spans one may be broken.
std::uint64_t GpsApp::Generation() const {
    return system_.SuspendsStarted() + system_.SuspendsEnded() + epoch_.load();
}

bool GpsApp::Open() {
    AppCall call(system_);
    const HANDLE h = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail("COM2: open failed, error " + std::to_string(GetLastError()));
        return false;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    GetCommState(h, &dcb);
    dcb.BaudRate = 38400;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = dcb.fNull = dcb.fErrorChar = 0;
    COMMTIMEOUTS timeouts = kNonBlocking;
    if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts) || !SetCommMask(h, kMask)) {
        Fail("COM2: setting up 38400,8N1 failed, error " + std::to_string(GetLastError()));
        CloseHandle(h);
        return false;
    }
    // Published once the setup is complete, so RequestStop never sees a half-configured port.
    handle_ = h;
    ++epoch_;
    // Drops a sentence left unfinished by the previous opening; its rest cannot arrive on this
    // one.
    inSentence_ = false;
    return true;
}

void GpsApp::Close() {
    AppCall call(system_);
    // Takes the handle out before closing it: a RequestStop that loads it from here on finds
    // INVALID_HANDLE_VALUE and leaves the port alone.
    const HANDLE h = handle_.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) Fail("COM2: close failed");
    ++epoch_;
}

void GpsApp::Run() {
    if (!Open()) return;
    // Re-open after 20 to 120 s.
    auto reopenAt = Clock::now() + std::chrono::seconds(rng_.Between(20, 120));
    std::vector<std::uint8_t> buffer(512);
    std::uint64_t generationBefore = Generation();
    while (!stop_.load()) {
        const std::uint64_t generationNow = Generation();
        DWORD events = 0;
        if (!WaitCommEvent(handle_.load(), &events, nullptr)) {
            Fail("COM2: WaitCommEvent failed, error " + std::to_string(GetLastError()));
            break;
        }
        if (events & EV_POWER) ++events_.power;
        if (events & EV_ERR) ++events_.errors;
        if (events & EV_RXCHAR) ++events_.rxchar;
        ++events_.waits;
        // Reads until the ring is empty, because EV_RXCHAR announces new arrivals, not bytes left
        // over from an earlier wait.
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(handle_.load(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
                Fail("COM2: ReadFile failed, error " + std::to_string(GetLastError()));
                break;
            }
            if (n == 0) break;
            Take(buffer.data(), n, generationBefore);
        }
        // Lags one wait behind. If the generation is 4 when a pass begins and a suspend and resume
        // during it make it 6, the bytes of the next pass still carry 4 and count as disturbed;
        // the pass after that carries 6.
        generationBefore = generationNow;
        if (Clock::now() >= reopenAt && !stop_.load()) {
            Close();
            if (!Open()) return;
            ++Totals().gpsReopens;
            reopenAt = Clock::now() + std::chrono::seconds(rng_.Between(20, 120));
        }
    }
    FlushStray();
    Close();
}

// `generationBefore` is the generation when the wait before the one that brought these bytes
// began: a byte here arrived after that.
void GpsApp::Take(const std::uint8_t* bytes, std::size_t n, std::uint64_t generationBefore) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '$') {
            FlushStray();
            if (inSentence_) Sentence(partial_, partialGeneration_);  // cut short: judged there
            partial_.assign(1, c);
            partialGeneration_ = generationBefore;
            inSentence_ = true;
            continue;
        }
        if (!inSentence_) {
            // Bytes outside a sentence: only the tail of one whose head a disturbance took. The
            // tail can take several reads to arrive, so the whole run up to the next '$' counts
            // as the disturbance's once its first byte does.
            if (stray_ == 0 && (Generation() != generationBefore || system_.Asleep())) strayExplained_ = true;
            if (!strayExplained_) {
                ++stray_;
                // The quoted text stops at 100 characters while the count goes on.
                if (strayText_.size() < 100) strayText_ += (c >= 0x20 && c < 0x7F) ? c : '.';
            }
            continue;
        }
        partial_.push_back(c);
        // Without a newline the text is handed over at 121 characters and refused for its missing
        // ending, so garbage cannot grow the buffer without limit.
        if (c == '\n' || partial_.size() > 120) {
            Sentence(partial_, partialGeneration_);
            inSentence_ = false;
        }
    }
}

void GpsApp::FlushStray() {
    if (stray_ != 0) {
        Fail("COM2: " + std::to_string(stray_) + " bytes outside a sentence: \"" + strayText_ + "\" (" +
             (g_uartFacts ? g_uartFacts(2) : std::string()) + "); last suspends:" + system_.Log());
    }
    stray_ = 0;
    strayText_.clear();
    strayExplained_ = false;
}

void GpsApp::Sentence(const std::string& text, std::uint64_t generation) {
    auto& totals = Totals();
    const bool undisturbed = Generation() == generation && !system_.Asleep();
    std::string body;
    if (!ValidSentence(text, &body)) {
        if (undisturbed) {
            std::string shown;
            for (char c : text) shown += (c >= 0x20 && c < 0x7F) ? c : '.';
            Fail("COM2: broken sentence \"" + shown + "\"");
        } else {
            ++totals.gpsBrokenAllowed;
        }
        return;
    }
    ++totals.gpsSentences;
    lastSentence_ = Clock::now().time_since_epoch().count();
    if (body.rfind("GPTXT,", 0) == 0) {
        // A text sentence clears the pending RMC, so the next GGA is not blamed for a missing one.
        rmcDue_ = false;
        return;
    }
    const long second = SecondOfDay(body);
    if (body.rfind("GPGGA,", 0) == 0) {
        if (rmcDue_ && lastGgaGeneration_ == generation && undisturbed) Fail("COM2: GGA without the RMC of its second");
        if (lastGga_ >= 0) {
            const bool sameRun = lastGgaGeneration_ == generation && undisturbed;
            // In one undisturbed run fixes are exactly a second apart: 3723 must be followed by
            // 3724. Across a disturbance fixes may be missing, so 3790 passes too, but the time
            // may not repeat or go back.
            if (sameRun ? second != lastGga_ + 1 : second <= lastGga_) {
                Fail("COM2: fix of second " + std::to_string(second) + " after " + std::to_string(lastGga_));
            }
        }
        lastGga_ = second;
        lastGgaGeneration_ = generation;
        rmcDue_ = true;
        ++totals.gpsFixes;
    } else if (body.rfind("GPRMC,", 0) == 0) {
        // Compared only with a GGA of the same generation; after a disturbance the GGA belonging
        // to this RMC may have been lost.
        if (undisturbed && lastGgaGeneration_ == generation && (!rmcDue_ || second != lastGga_)) {
            Fail("COM2: RMC of second " + std::to_string(second) + " does not follow the GGA of " +
                 std::to_string(lastGga_));
        }
        rmcDue_ = false;
    } else if (undisturbed) {
        Fail("COM2: unexpected sentence " + body.substr(0, 6));
    }
}

}  // namespace soak
