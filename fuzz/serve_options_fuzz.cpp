// tevo-sim serve's command line on any arguments (the input split at NUL bytes). An accepted line
// gives options the rest of serve can use as they are: ports of the handheld, null-modem cables
// that name each other, one GPS receiver at a usable rate, exposed settings that a port takes
// and that read back the same, a clock the simulation can run. A refused line says why.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "handheld_session.h"
#include "serve_options.h"

namespace {

using tevo_sim::PortSettings;
using tevo_sim::ServeOptions;
using tevo_sim::Wire;

bool IsPort(int com) { return com >= 1 && com <= 5; }

// The range of rates a port of the handheld is set to; a line model needs a finite character time.
bool UsableRate(double baud) { return std::isfinite(baud) && baud >= 1 && baud <= 4000000; }

bool SameSettings(const PortSettings& a, const PortSettings& b) {
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits &&
           a.flow == b.flow;
}

void CheckOptions(const ServeOptions& options, const std::string& line) {
    int gps = 0;
    for (const auto& [com, wire] : options.wires) {
        FUZZ_CHECK(IsPort(com), "wired port " + std::to_string(com) + " from " + line);
        if (wire.kind == Wire::Kind::NullModem) {
            FUZZ_CHECK(IsPort(wire.partner) && wire.partner != com, "null modem to " + std::to_string(wire.partner));
            auto back = options.wires.find(wire.partner);
            FUZZ_CHECK(back != options.wires.end() && back->second.kind == Wire::Kind::NullModem &&
                           back->second.partner == com,
                       "a null-modem cable whose other end is not wired back, from " + line);
        }
        if (wire.kind == Wire::Kind::Gps) {
            ++gps;
            FUZZ_CHECK(UsableRate(wire.gpsBaud), "GPS rate " + std::to_string(wire.gpsBaud) + " from " + line);
        }
    }
    FUZZ_CHECK(gps <= 1, "two GPS receivers from " + line);
    for (const auto& [com, settings] : options.exposed) {
        FUZZ_CHECK(IsPort(com), "exposed port " + std::to_string(com) + " from " + line);
        FUZZ_CHECK(settings.baud >= 1 && settings.baud <= 4000000, "exposed rate from " + line);
        FUZZ_CHECK(settings.dataBits >= 5 && settings.dataBits <= 8, "exposed data bits from " + line);
        FUZZ_CHECK(settings.parity <= SPACEPARITY, "exposed parity from " + line);
        FUZZ_CHECK(settings.stopBits == ONESTOPBIT || settings.stopBits == TWOSTOPBITS, "exposed stop bits from " + line);
        PortSettings back;
        std::string error;
        const std::string text = tevo_sim::ToString(settings);
        FUZZ_CHECK(tevo_sim::ParsePortSettings(text, &back, &error), text + ": " + error);
        FUZZ_CHECK(SameSettings(settings, back), text + " reads back differently");
    }
    // Real and free clocks turn simulated intervals into wall intervals and back by the factor.
    FUZZ_CHECK(std::isfinite(options.speed) && options.speed >= 1e-6 && options.speed <= 1e6,
               "clock speed " + std::to_string(options.speed) + " from " + line);
    FUZZ_CHECK(options.speed == 1.0 || options.clock == sim::ClockMode::Real, "a speed for a clock that has none");
    FUZZ_CHECK(options.tracePort.empty() || tevo_sim::ParsePortName(options.tracePort) != 0, "trace port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (size == 0) words.clear();
    std::vector<char*> argv;
    std::string line;
    for (auto& word : words) {
        argv.push_back(word.data());
        line += "'" + word + "' ";
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ServeOptions options;
    std::string error;
    const bool accepted = tevo_sim::ParseServeOptions(argc, argv.data(), &options, &error);
    if (!accepted) {
        FUZZ_CHECK(!error.empty(), "a refusal that does not say why: " + line);
        return 0;
    }
    FUZZ_CHECK(error.empty(), "accepted with an error: " + error);
    CheckOptions(options, line);

    // The same line parses to the same options.
    ServeOptions again;
    FUZZ_CHECK(tevo_sim::ParseServeOptions(argc, argv.data(), &again, &error), "a second parse refuses: " + error);
    FUZZ_CHECK(again.wires.size() == options.wires.size() && again.exposed.size() == options.exposed.size() &&
                   again.clock == options.clock && again.speed == options.speed,
               "a second parse differs");
    return 0;
}
