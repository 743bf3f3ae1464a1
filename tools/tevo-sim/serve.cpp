/*
 * Runs a handheld until a signal ends it. The order is fixed: block the signals, boot, wire the
 * far ends, start the waveform, activate the driver, expose ports as ptys, then announce the paths
 * and wait. A failure after boot sets the exit status and skips the later steps, but still goes
 * through the shared shutdown at the end. There the bridges stop first, then the far ends, then
 * the session.
 */
#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include "handheld_session.h"
#include "host/reg_file.h"
#include "host/strings_util.h"
#include "port_status.h"
#include "pty_port_bridge.h"
#include "pty_wire.h"
#include "serve_options.h"
#include "tty_wire.h"

namespace tevo_sim {

namespace {

// Far ends that tevo-sim runs itself.
struct WireEnds {
    // Held by pointer because the hardware is given a reference to each end, which must stay valid
    // while the vector grows.
    std::vector<std::unique_ptr<PtyWire>> ptys;
    std::vector<std::unique_ptr<TtyWire>> ttys;
    void Stop() {
        for (auto& end : ptys) end->Stop();
        for (auto& end : ttys) end->Stop();
    }
};

// Returns 0, or the exit status with *error set: 2 for a device that cannot be used (bad input),
// 1 for a failure of the host.
int ApplyWiring(HandheldSession& session, const ServeOptions& options, WireEnds* ends, std::vector<std::string>* lines,
                std::vector<std::string>* notes, std::string* error) {
    auto& hw = session.Hardware();
    // RunServe boots with connectGps off, so the receiver is attached here unless the options say
    // something else about COM2, "none" included.
    if (options.wires.count(2) == 0) hw.ConnectGps(2);  // the default handheld's receiver
    for (const auto& [com, wire] : options.wires) {
        switch (wire.kind) {
            case Wire::Kind::None: hw.Disconnect(com); break;
            case Wire::Kind::Loopback: hw.ConnectLoopback(com); break;
            case Wire::Kind::NullModem:
                // Joins a pair once, from its lower number: for COM1 and COM3 the entry of 1
                // connects them and the entry of 3 is passed over.
                if (com < wire.partner) hw.ConnectNullModem(com, wire.partner);
                break;
            case Wire::Kind::Gps:
                hw.Gps().SetBaudRate(wire.gpsBaud);
                hw.ConnectGps(com);
                break;
            case Wire::Kind::Pty: {
                auto end = std::make_unique<PtyWire>(com, hw.Uart(com));
                // Started before it is connected, so a pty that cannot be created never reaches
                // the hardware.
                if (!end->Start(error)) return 1;
                hw.ConnectEndpoint(com, *end);
                lines->push_back("COM" + std::to_string(com) + ".wire=" + end->Path());
                ends->ptys.push_back(std::move(end));
                break;
            }
            case Wire::Kind::Tty: {
                auto end = std::make_unique<TtyWire>(com, hw.Uart(com), wire.ttyPath, wire.ttyBaud);
                std::string why;
                // Uses its own message so that the option's text can be put in front of it.
                if (!end->Start(&why)) {
                    *error = "--wire " + wire.text + ": " + why;
                    return 2;
                }
                hw.ConnectEndpoint(com, *end);
                notes->push_back(end->Description());
                ends->ttys.push_back(std::move(end));
                break;
            }
        }
    }
    return 0;
}

void PrintStatus(HandheldSession& session) {
    // Simulated time, read once so that all lines of one report carry the same stamp.
    const double seconds = std::chrono::duration<double>(sim::SimClock::now().time_since_epoch()).count();
    for (const auto& result : session.Activation()) {
        if (!result.activated) continue;
        const int com = ParsePortName(host::Utf8(result.name));
        // A name that is no COM port of the handheld has no UART to report on.
        if (com == 0) continue;
        std::printf("%s\n", PortStatusLine(com, session.Hardware().Uart(com), seconds).c_str());
    }
    // The report has to appear at once even when stdout is a pipe or a file and so is buffered.
    std::fflush(stdout);
}

}  // namespace

int RunServe(int argc, char** argv) {
    ServeOptions options;
    std::string error;
    if (!ParseServeOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
        return 2;
    }

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before Boot starts any thread: a thread with these signals unblocked could take
    // one by its default action and end the process without the shutdown below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    HandheldSession session;
    BootOptions boot;
    boot.registryFile = options.registryFile;
    boot.clock = options.clock;
    boot.speed = options.speed;
    boot.connectGps = false;
    boot.tracePort = options.tracePort;
    if (!session.Boot(boot, &error)) {
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
        return 2;
    }

    // Declared after the session, so the ends and bridges are destroyed before it on return.
    WireEnds ends;
    std::vector<std::unique_ptr<PtyPortBridge>> bridges;
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    int status = ApplyWiring(session, options, &ends, &lines, &notes, &error);
    // Follows the wiring because the dump covers the ports wired at this moment, and precedes
    // activation so that the driver's start is in it.
    if (status == 0 && !options.vcdFile.empty() && !session.StartWaveform(options.vcdFile, options.vcdLimit, &error))
        status = 2;  // a file that cannot be written is bad input
    if (status != 0) {
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
    } else if (!session.Activate(&error)) {
        // The registry named no port that could come up: bad input like a malformed file.
        std::string source = options.registryFile.empty() ? "built-in registry" : options.registryFile;
        std::fprintf(stderr, "tevo-sim: %s: %s\n", source.c_str(), error.c_str());
        status = 2;
    }
    // Handles can be opened only once the ports are active, which is why exposing waits until
    // here.
    if (status == 0) {
        session.PrintPortTable();
        for (const auto& [com, settings] : options.exposed) {
            auto bridge = std::make_unique<PtyPortBridge>(com);
            bool refused = false;
            if (!bridge->Start(settings, &error, &refused)) {
                std::fprintf(stderr, "tevo-sim: --expose COM%d: %s\n", com, error.c_str());
                status = refused ? 2 : 1;  // a setting the port does not take is bad input
                // The failed bridge cleans up in its destructor; those already in the vector are
                // stopped below.
                break;
            }
            lines.push_back("COM" + std::to_string(com) + ".app=" + bridge->Path());
            bridges.push_back(std::move(bridge));
        }
    }
    if (status == 0) {
        for (const auto& note : notes) std::printf("%s\n", note.c_str());
        for (const auto& line : lines) std::printf("%s\n", line.c_str());
        if (!options.ptyFile.empty()) {
            // Written under a temporary name and then renamed, so a script waiting for the file
            // sees either no new file or the complete one.
            std::string temporary = options.ptyFile + ".tmp";
            std::ofstream file(temporary, std::ios::trunc);
            for (const auto& line : lines) file << line << '\n';
            // Closed before the test, because buffered data may fail to reach the disk only at
            // this point.
            file.close();
            if (!file || std::rename(temporary.c_str(), options.ptyFile.c_str()) != 0) {
                std::fprintf(stderr, "tevo-sim: cannot write %s\n", options.ptyFile.c_str());
                status = 1;
            }
        }
    }
    if (status == 0) {
        std::printf("serving; SIGINT or SIGTERM stops\n");
        std::fflush(stdout);
        int received = 0;
        while (received == 0) {
            // Without a status interval there is nothing to do between signals, so the wait has no
            // timeout.
            if (options.statusSeconds <= 0) {
                sim::SimClock::ExternalBlock waiting("waiting for SIGINT or SIGTERM");
                sigwait(&signals, &received);
                break;
            }
            const auto whole = static_cast<time_t>(options.statusSeconds);
            // Splits the interval into seconds and nanoseconds: 2.5 gives 2 and 500000000. It is
            // measured on the host's clock, not in simulated time.
            timespec every{whole, static_cast<long>((options.statusSeconds - static_cast<double>(whole)) * 1e9)};
            int got;
            {
                sim::SimClock::ExternalBlock waiting("waiting for SIGINT or SIGTERM, or the next status");
                got = sigtimedwait(&signals, nullptr, &every);
            }
            if (got > 0) {
                // A signal number ends the loop, and EAGAIN means the interval ran out. Another
                // error, such as an interrupted wait, starts a full new interval without a report.
                received = got;
            } else if (errno == EAGAIN) {
                PrintStatus(session);
            }
        }
        std::printf("%s: shutting down\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    }

    // Bridges hold open handles to the ports, so they go before the session deinitialises the
    // driver.
    for (auto& bridge : bridges) bridge->Stop();
    // The far ends' threads read the UARTs' settings: they stop before the hardware goes.
    ends.Stop();
    session.Shutdown();
    // Known only after Shutdown has finished the dump. An earlier failure keeps its own status.
    if (session.WaveformFailed() && status == 0) status = 1;
    if (std::string summary = session.ClockSummary(); !summary.empty()) std::printf("%s\n", summary.c_str());
    // Reached after a failed start too, as long as Boot succeeded, so the registry is saved in
    // that case as well.
    if (!options.saveRegistryFile.empty()) {
        if (!host::SaveRegFile(options.saveRegistryFile, &error)) {
            std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
            if (status == 0) status = 1;
        } else {
            std::printf("registry saved to %s\n", options.saveRegistryFile.c_str());
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace tevo_sim
