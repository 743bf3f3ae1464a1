/*
 * Boots a simulated handheld and checks its serial ports through the application comm API: GPS
 * sentences, a loopback echo and a bulk transfer between two ports. Options are parsed first; then
 * the session is booted, wired, recorded if asked and activated before the three steps run. Each
 * step opens and closes its own ports and reports through a bool and an error string, so a failed
 * step does not keep the next from running. The exit status is 2 when options, boot or waveform
 * setup fail, and 1 when activation or a step fails.
 */
#include "demo.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "comm_helpers.h"
#include "handheld_session.h"
#include "host/strings_util.h"
#include "serve_options.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"

namespace tevo_sim {

namespace {

// Deadlines are simulated time: on the virtual clock the demo takes as long as its computing.
using Clock = sim::SimClock;
using WallClock = std::chrono::steady_clock;

// A transfer's progress: on a terminal one line rewritten in place, otherwise a line per tenth.
class Progress {
public:
    explicit Progress(const char* what) : what_(what), terminal_(isatty(fileno(stdout)) != 0) {}
    void Show(std::size_t done, std::size_t total) {
        // An empty transfer counts as complete, which also avoids a division by zero.
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        // Prints only when the tenth changes. Since -1 / 10 is 0, nothing is shown below 10%: 4096
        // of 65536 bytes give 6 and are skipped, 8192 give 12 and print.
        if (percent / 10 == last_ / 10) return;
        last_ = percent;
        // The carriage return rewrites the line; the line is never longer than the one before.
        std::printf(terminal_ ? "\r  %s %3d%%" : "  %s %3d%%\n", what_, percent);
        // The terminal form has no newline, so buffered output could otherwise stay unseen.
        std::fflush(stdout);
    }
    // Ends the rewritten line.
    void Finish() {
        // last_ is still -1 when nothing was shown, and then there is no line to end.
        if (terminal_ && last_ >= 0) std::printf("\n");
    }

private:
    const char* what_;
    const bool terminal_;
    int last_ = -1;
};

// Wants "$", a "*" and two more characters, the hex XOR of everything between the two marks.
// "$A*41" passes: star is 2, 2 + 3 equals the size of 5, and the XOR is 0x41. Text after the two
// digits is ignored.
bool ValidNmea(const std::string& line) {
    auto star = line.rfind('*');
    if (line.size() < 4 || line[0] != '$' || star == std::string::npos || star + 3 > line.size()) return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
    return std::strtoul(line.substr(star + 1, 2).c_str(), nullptr, 16) == sum;
}

// Counts pulses of the timing-pulse event while the demo reads fixes.
class PulseCounter {
public:
    PulseCounter() : thread_("pulse counter", [this] { Run(); }) {}
    ~PulseCounter() {
        // Run checks stop_ between waits of at most 100 ms, so the join is short. It must finish
        // here, before the members that the thread uses are destroyed.
        stop_ = true;
        thread_.join();
    }
    unsigned Count() const { return count_; }

private:
    void Run() {
        // CreateEventW returns the existing object when the name is already taken, so the counter
        // need not know who created it first. If it fails, the count stays 0 and ShowGps reports a
        // missing pulse.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"CV_GPS_1HZ_SIGNAL");
        if (event == nullptr) return;
        while (!stop_)
            if (WaitForSingleObject(event, 100) == WAIT_OBJECT_0) ++count_;
        CloseHandle(event);
    }
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> count_{0};
    // Declared last so that stop_ and count_ are initialised before the thread starts to read
    // them.
    sim::Thread thread_;
};

// Reads until three fixes or 6 s of simulated time, then requires at least two fixes and one
// pulse. The pulse thread lives until the function returns, so its count also covers the time
// spent printing.
bool ShowGps(HandheldSession&, std::string* error) {
    std::printf("\n-- GPS receiver on COM2 --\n");
    HANDLE port = OpenPort(2, error);
    if (port == INVALID_HANDLE_VALUE) return false;
    PortSettings settings;
    settings.baud = 38400;
    // A silent line makes a read return after 300 ms with got at 0, which lets the loop check its
    // deadline again.
    bool ok = ApplySettings(port, settings, error) && SetReturnAfter(port, 300);
    PulseCounter pulses;
    std::string pending;
    unsigned fixes = 0, bad = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(6000);
    while (ok && Clock::now() < deadline && fixes < 3) {
        char buffer[256];
        DWORD got = 0;
        if (!ReadFile(port, buffer, sizeof(buffer), &got, nullptr)) {
            *error = LastErrorText("reading COM2:");
            ok = false;
            break;
        }
        // A read can end inside a sentence; the tail stays in pending until its newline arrives.
        pending.append(buffer, got);
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (!ValidNmea(line)) {
                ++bad;
                continue;
            }
            if (line.compare(0, 6, "$GPGGA") == 0) ++fixes;
            std::printf("  %s\n", line.c_str());
        }
    }
    DWORD errors = 0;
    // Line errors are asked for while the handle is still open.
    ClearCommError(port, &errors, nullptr);
    CloseHandle(port);
    std::printf("  %u fixes, %u timing pulses, %u damaged sentences, line errors 0x%X\n", fixes, pulses.Count(), bad,
                errors);
    // Testing ok first keeps the message of an earlier failure from being overwritten.
    if (ok && fixes < 2) {
        *error = "GPS: fewer than two fixes read from COM2 in 6 s";
        ok = false;
    }
    if (ok && pulses.Count() == 0) {
        *error = "GPS: no timing pulse seen on \"CV_GPS_1HZ_SIGNAL\"";
        ok = false;
    }
    return ok;
}

// The 55 characters take 55 * 10 / 115200 s, about 4.8 ms each way of counting bits at 8N1, so the
// 2 s deadline leaves ample room.
bool ShowLoopback(HandheldSession&, std::string* error) {
    std::printf("\n-- loopback plug on COM4 --\n");
    HANDLE port = OpenPort(4, error);
    if (port == INVALID_HANDLE_VALUE) return false;
    PortSettings settings;
    const std::string message = "Hello from COM4, there and back through a loopback plug";
    bool ok = ApplySettings(port, settings, error) && SetReturnAfter(port, 500);
    DWORD written = 0;
    if (ok && (!WriteFile(port, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) ||
               written != message.size())) {
        *error = LastErrorText("writing COM4:");
        ok = false;
    }
    std::string echoed;
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // The echo may arrive in several pieces. An empty read is no end: only the full length, the
    // deadline or a failed read stops the loop.
    while (ok && echoed.size() < message.size() && Clock::now() < deadline) {
        char buffer[128];
        DWORD got = 0;
        if (!ReadFile(port, buffer, sizeof(buffer), &got, nullptr)) break;
        echoed.append(buffer, got);
    }
    CloseHandle(port);
    std::printf("  sent     \"%s\"\n  received \"%s\"\n", message.c_str(), echoed.c_str());
    if (ok && echoed != message) {
        *error = "loopback: COM4 did not read back what it sent";
        ok = false;
    }
    return ok;
}

// One thread writes while this one reads, because under RTS/CTS a full receiver holds the sender
// back, and writing everything before the first read could block. 65536 bytes at 92160 bytes/s
// take about 0.71 s, well within the 10 s deadline.
bool ShowNullModem(HandheldSession& session, std::string* error) {
    constexpr DWORD kBaud = 921600;
    constexpr size_t kBytes = 64 * 1024;
    std::printf("\n-- 64 KiB from COM1 to COM3 over a null-modem cable, %u baud, RTS/CTS --\n", kBaud);
    HANDLE sender = OpenPort(1, error);
    if (sender == INVALID_HANDLE_VALUE) return false;
    HANDLE receiver = OpenPort(3, error);
    if (receiver == INVALID_HANDLE_VALUE) {
        // The sender is already open at this point and would leak on this early return.
        CloseHandle(sender);
        return false;
    }
    PortSettings settings;
    settings.baud = kBaud;
    settings.flow = PortSettings::Flow::RtsCts;
    bool ok = ApplySettings(sender, settings, error) && ApplySettings(receiver, settings, error) &&
              SetReturnAfter(receiver, 1000);
    std::vector<unsigned char> payload(kBytes);
    // i * 7 alone repeats every 256 bytes; the i / 251 term breaks that. Byte 0 is 0x00 and byte
    // 256 is (1792 + 1) & 0xFF = 0x01, so data displaced by 256 bytes does not match.
    for (size_t i = 0; i < kBytes; ++i) payload[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);

    std::vector<unsigned char> received;
    received.reserve(kBytes);
    auto start = Clock::now();
    auto wallStart = WallClock::now();
    sim::Thread writer;
    if (ok) {
        writer = sim::Thread("COM1 writer", [&] {
            // kBytes must stay a multiple of 4096 (16 blocks now), as each write takes a full
            // block from payload. A failed or short write ends the thread without a message; the
            // byte count below reveals it.
            for (size_t offset = 0; offset < kBytes; offset += 4096) {
                DWORD written = 0;
                if (!WriteFile(sender, payload.data() + offset, 4096, &written, nullptr) || written != 4096) return;
            }
        });
    }
    Progress progress("received");
    auto deadline = start + std::chrono::seconds(10);
    while (ok && received.size() < kBytes && Clock::now() < deadline) {
        unsigned char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(receiver, buffer, sizeof(buffer), &got, nullptr)) break;
        received.insert(received.end(), buffer, buffer + got);
        progress.Show(received.size(), kBytes);
    }
    progress.Finish();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double wallSeconds = std::chrono::duration<double>(WallClock::now() - wallStart).count();
    DWORD sendErrors = 0, receiveErrors = 0;
    ClearCommError(sender, &sendErrors, nullptr);
    ClearCommError(receiver, &receiveErrors, nullptr);
    // Closing the sender ends a write that can no longer complete.
    CloseHandle(sender);
    // The thread holds references to locals of this function, so it has to end before they do. It
    // is joinable only if the settings were applied and it was started.
    if (writer.joinable()) writer.join();
    CloseHandle(receiver);

    double lineRate = kBaud / 10.0;  // bytes per second at 8N1
    double rate = received.size() / seconds;
    // Taken from the simulated UART itself, apart from the line errors that the driver reports.
    auto overruns = session.Hardware().Uart(3).Counters().overruns;
    std::printf("  %zu bytes in %.3f s of simulated time (%s clock): %.0f bytes/s, %.3f of the line rate\n",
                received.size(), seconds, sim::ToString(sim::SimClock::Instance().Mode()), rate, rate / lineRate);
    std::printf("  %.3f s of wall time: %.1f times the line rate\n", wallSeconds,
                wallSeconds > 0 ? received.size() / wallSeconds / lineRate : 0.0);
    std::printf("  line errors COM1 0x%X COM3 0x%X, receive overruns %llu\n", sendErrors, receiveErrors,
                static_cast<unsigned long long>(overruns));
    if (ok && (received.size() != kBytes || received != payload)) {
        *error = "null modem: COM3 received " + std::to_string(received.size()) + " of " + std::to_string(kBytes) +
                 " bytes" + (received.size() == kBytes ? ", not the bytes sent" : "");
        ok = false;
    }
    return ok;
}

}  // namespace

int RunDemo(int argc, char** argv) {
    HandheldSession session;
    std::string error;
    BootOptions options;
    ClockChoice clock;
    std::string vcdFile;
    // 256 MiB; it matters only when --vcd names a file.
    std::uint64_t vcdLimit = 256ull << 20;
    for (int i = 0; i < argc; ++i) {
        const std::string given = argv[i];
        // --clock MODE or --clock=MODE, as serve takes them.
        const auto equals = given.find('=');
        const bool inlineValue = equals != std::string::npos;
        // With no "=" in the argument, substr(0, npos) returns all of it, so one line serves both
        // forms. "--speed=2" has its "=" at 7 and splits into "--speed" and "2".
        const std::string option = given.substr(0, equals);
        const bool known = option == "--clock" || option == "--speed" || option == "--vcd" || option == "--vcd-limit";
        if (!known || (!inlineValue && i + 1 >= argc)) {
            std::fprintf(stderr, "tevo-sim: %s\n",
                         (known ? option + " needs a value" : "unknown option " + given + " (try --help)").c_str());
            return 2;
        }
        // The separate form moves i on to the value; the check above has made sure there is one.
        const std::string value = inlineValue ? given.substr(equals + 1) : argv[++i];
        bool parsed = true;
        if (option == "--vcd") {
            vcdFile = value;
            if (value.empty()) {
                error = "--vcd needs a file name";
                parsed = false;
            }
        } else if (option == "--vcd-limit") {
            parsed = ParseVcdLimit(value, &vcdLimit, &error);
        } else {
            parsed = ParseClockOption(option, value, &clock, &error);
        }
        if (!parsed) {
            std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
            return 2;
        }
    }
    // Resolved after the loop, when both --clock and --speed have been taken in; the virtual clock
    // is the default.
    if (!ResolveClock(clock, sim::ClockMode::Virtual, &options.clock, &options.speed, &error)) {
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
        return 2;
    }
    if (!session.Boot(options, &error)) {
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
        return 2;
    }
    // Wiring needs the hardware that Boot creates. Cables and recorder come before Activate, so
    // the drivers start on a wired handheld and the waveform includes their start.
    session.Hardware().ConnectLoopback(4);
    session.Hardware().ConnectNullModem(1, 3);
    if (!vcdFile.empty() && !session.StartWaveform(vcdFile, vcdLimit, &error)) {
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
        return 2;
    }
    std::printf("Booting the default handheld (GPS receiver at 38400 baud on COM2)\n\n");
    if (!session.Activate(&error)) {
        session.PrintPortTable();
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
        return 1;
    }
    session.PrintPortTable();

    std::vector<std::string> failures;
    for (auto step : {ShowGps, ShowLoopback, ShowNullModem}) {
        std::string stepError;
        if (!step(session, &stepError)) failures.push_back(stepError);
    }
    // Called here so that the waveform totals appear before the verdict; on the early returns the
    // session's destructor does it.
    session.Shutdown();
    // The summary is empty unless the real clock is in use.
    if (std::string summary = session.ClockSummary(); !summary.empty()) std::printf("\n%s\n", summary.c_str());
    std::printf("\n");
    if (!failures.empty()) {
        for (const auto& failure : failures) std::fprintf(stderr, "tevo-sim: FAILED: %s\n", failure.c_str());
        return 1;
    }
    std::printf("All done: the GPS, the loopback and the null-modem transfer worked.\n");
    return 0;
}

}  // namespace tevo_sim
