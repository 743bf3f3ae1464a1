// The options of tevo-sim serve, checked before anything starts.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "comm_helpers.h"

namespace tevo_sim {

struct Wire {
    enum class Kind { None, Loopback, NullModem, Pty, Gps } kind = Kind::None;
    int partner = 0;      // NullModem
    double gpsBaud = 38400;
};

struct ServeOptions {
    std::string registryFile;
    std::string saveRegistryFile;
    std::map<int, Wire> wires;                     // by COM number
    std::map<int, PortSettings> exposed;           // by COM number
    double speed = 1.0;                            // 0: max
    std::string ptyFile;
    std::string tracePort;
};

// Returns false with one line saying what is wrong.
bool ParseServeOptions(int argc, char** argv, ServeOptions* options, std::string* error);

}  // namespace tevo_sim
