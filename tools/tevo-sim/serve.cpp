#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "handheld_session.h"
#include "host/reg_file.h"
#include "pty_port_bridge.h"
#include "pty_wire.h"
#include "serve_options.h"

namespace tevo_sim {

namespace {

void ApplyWiring(HandheldSession& session, const ServeOptions& options, std::vector<std::unique_ptr<PtyWire>>* ptyWires,
          std::vector<std::string>* lines, std::string* error) {
    auto& hw = session.Hardware();
    if (options.wires.count(2) == 0) hw.ConnectGps(2);  // the default handheld's receiver
    for (const auto& [com, wire] : options.wires) {
        switch (wire.kind) {
            case Wire::Kind::None: hw.Disconnect(com); break;
            case Wire::Kind::Loopback: hw.ConnectLoopback(com); break;
            case Wire::Kind::NullModem:
                if (com < wire.partner) hw.ConnectNullModem(com, wire.partner);
                break;
            case Wire::Kind::Gps:
                hw.Gps().SetBaudRate(wire.gpsBaud);
                hw.ConnectGps(com);
                break;
            case Wire::Kind::Pty: {
                auto end = std::make_unique<PtyWire>(com, hw.Uart(com));
                if (!end->Start(error)) return;
                hw.ConnectEndpoint(com, *end);
                lines->push_back("COM" + std::to_string(com) + ".wire=" + end->Path());
                ptyWires->push_back(std::move(end));
                break;
            }
        }
    }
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

    std::vector<std::unique_ptr<PtyWire>> ptyWires;
    std::vector<std::unique_ptr<PtyPortBridge>> bridges;
    std::vector<std::string> lines;
    int status = 0;
    ApplyWiring(session, options, &ptyWires, &lines, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "tevo-sim: %s\n", error.c_str());
        status = 1;
    } else if (!session.Activate(&error)) {
        // The registry named no port that could come up: bad input like a malformed file.
        std::string source = options.registryFile.empty() ? "built-in registry" : options.registryFile;
        std::fprintf(stderr, "tevo-sim: %s: %s\n", source.c_str(), error.c_str());
        status = 2;
    }
    if (status == 0) {
        session.PrintPortTable();
        for (const auto& [com, settings] : options.exposed) {
            auto bridge = std::make_unique<PtyPortBridge>(com);
            bool refused = false;
            if (!bridge->Start(settings, &error, &refused)) {
                std::fprintf(stderr, "tevo-sim: --expose COM%d: %s\n", com, error.c_str());
                status = refused ? 2 : 1;  // a setting the port does not take is bad input
                break;
            }
            lines.push_back("COM" + std::to_string(com) + ".app=" + bridge->Path());
            bridges.push_back(std::move(bridge));
        }
    }
    if (status == 0) {
        for (const auto& line : lines) std::printf("%s\n", line.c_str());
        if (!options.ptyFile.empty()) {
            std::string temporary = options.ptyFile + ".tmp";
            std::ofstream file(temporary, std::ios::trunc);
            for (const auto& line : lines) file << line << '\n';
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
        {
            sim::SimClock::ExternalBlock waiting("waiting for SIGINT or SIGTERM");
            sigwait(&signals, &received);
        }
        std::printf("%s: shutting down\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    }

    for (auto& bridge : bridges) bridge->Stop();
    session.Shutdown();
    for (auto& end : ptyWires) end->Stop();
    if (std::string summary = session.ClockSummary(); !summary.empty()) std::printf("%s\n", summary.c_str());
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
