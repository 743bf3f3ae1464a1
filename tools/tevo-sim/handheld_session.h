// One booted handheld: the registry loaded, the simulated hardware attached and wired, the driver's
// ports activated by the device manager. Shutdown closes every handle and deinitialises every port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "default_registry.h"
#include "devmgr/device_manager.h"
#include "sim/handheld.h"
#include "sim/sim_clock.h"

namespace tevo_sim {

struct BootOptions {
    std::string registryFile;  // empty: the built-in default handheld
    sim::ClockMode clock = sim::ClockMode::Virtual;
    double speed = 1.0;        // real clock: simulated seconds per wall second
    bool connectGps = true;    // the receiver on COM2's line
    double gpsBaud = 38400;
    std::string tracePort;     // "COM4": print its register accesses and interrupts
};

class HandheldSession {
public:
    HandheldSession() = default;
    ~HandheldSession();

    // Loads the registry and builds the hardware; the ports are activated by Activate.
    bool Boot(const BootOptions& options, std::string* error);
    // The device manager activates every port of the registry; false when none came up.
    bool Activate(std::string* error);
    void PrintPortTable() const;
    // Every handle closed, every port deinitialised, the hardware detached. Idempotent.
    void Shutdown();
    // One line on how the real clock kept up ("" in the other modes).
    std::string ClockSummary() const;

    // A waveform dump of the ports wired now (see sim::Handheld::StartVcd), until Shutdown, which
    // prints what it wrote. A note goes to stderr if the dump stops early. False with a message.
    bool StartWaveform(const std::string& path, std::uint64_t limitBytes, std::string* error);
    // After Shutdown: a write of the dump failed (and was reported).
    bool WaveformFailed() const { return waveformFailed_; }

    sim::Handheld& Hardware() { return *hardware_; }
    const std::vector<devmgr::ActivationResult>& Activation() const { return activation_; }

private:
    std::unique_ptr<sim::Handheld> hardware_;
    std::vector<devmgr::ActivationResult> activation_;
    bool active_ = false;
    std::string waveformPath_;
    bool waveformFailed_ = false;
};

// "COM4" or "COM4:" → 4; 0 when the text names no port of the handheld.
int ParsePortName(const std::string& text);

}  // namespace tevo_sim
