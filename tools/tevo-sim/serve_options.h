// The options of tevo-sim serve, checked before anything starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "comm_helpers.h"
#include "sim/sim_clock.h"

namespace tevo_sim {

struct Wire {
    enum class Kind { None, Loopback, NullModem, Pty, Gps, Tty } kind = Kind::None;
    int partner = 0;      // NullModem
    double gpsBaud = 38400;
    std::string ttyPath;  // Tty: the device
    unsigned ttyBaud = 0; // Tty: a fixed rate; 0 follows the UART
    std::string text;     // as given, for messages
};

struct ServeOptions {
    std::string registryFile;
    std::string saveRegistryFile;
    std::map<int, Wire> wires;                     // by COM number
    std::map<int, PortSettings> exposed;           // by COM number
    sim::ClockMode clock = sim::ClockMode::Real;   // ptys are read by programs in real time
    double speed = 1.0;                            // simulated seconds per second in real mode
    std::string ptyFile;
    std::string tracePort;
    std::string vcdFile;                           // --vcd: a waveform dump of the wired ports
    std::uint64_t vcdLimit = 256ull << 20;         // --vcd-limit
    double statusSeconds = 0;                      // --status: one line per port every so often
};

// --vcd-limit's value: a size of at least 4 KiB (e.g. 64M); false with a message.
bool ParseVcdLimit(const std::string& value, std::uint64_t* limit, std::string* error);

// Returns false with one line saying what is wrong.
bool ParseServeOptions(int argc, char** argv, ServeOptions* options, std::string* error);

// --clock and --speed, shared by serve, the demo and the benchmarks: `--speed max` is another name
// for the virtual clock, `--speed FACTOR` a real clock running FACTOR times the wall clock. Each
// call takes one option; false with a message for a bad value or a combination that contradicts.
struct ClockChoice {
    std::optional<sim::ClockMode> mode;
    std::optional<double> speed;  // only with the real clock
    bool speedMax = false;
};
bool ParseClockOption(const std::string& option, const std::string& value, ClockChoice* choice, std::string* error);
// The mode and speed a choice gives, `fallback` when it names none.
bool ResolveClock(const ClockChoice& choice, sim::ClockMode fallback, sim::ClockMode* mode, double* speed,
                  std::string* error);

}  // namespace tevo_sim
