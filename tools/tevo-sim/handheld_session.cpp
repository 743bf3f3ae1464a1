/*
 * Runs the life of one simulated handheld: it loads a registry, sets the clock, builds the
 * hardware, brings the ports up through the device manager and takes them down again. Boot must
 * succeed first, as it creates the hardware that StartWaveform uses; Activate then fills the
 * results that PrintPortTable shows. Shutdown undoes as much as was reached and also runs from the
 * destructor. The clock and the device manager are process-wide singletons, so two sessions at
 * once would share them.
 */
#include "handheld_session.h"

#include <sys/stat.h>

#include <cstdio>

#include "devmgr/registry_values.h"
#include "host/reg_file.h"
#include "host/strings_util.h"
#include "sim/uart_trace.h"

namespace tevo_sim {

namespace {

// An index without a case of its own, or a missing one read as 0, shows as Uart16550Port.
const char* ClassName(DWORD deviceArrayIndex) {
    switch (deviceArrayIndex) {
        case 128: return "Rs232Port";
        case 129: return "FourWirePort";
        case 130: return "GpsPort";
        default: return "Uart16550Port";
    }
}

}  // namespace

// Returns 0 for anything that is not a port. "COM3:" loses its colon and gives 3; "Com3" fails on
// mixed case and "COM12" on its length.
int ParsePortName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (name.size() != 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) return 0;
    int number = name[3] - '0';
    return number >= 1 && number <= sim::Handheld::kPorts ? number : 0;
}

HandheldSession::~HandheldSession() { Shutdown(); }

bool HandheldSession::Boot(const BootOptions& options, std::string* error) {
    // A directory opens and reads as an empty file: refuse it before the loader sees it.
    struct stat st {};
    // A path that stat cannot find passes this check and is left to the loader.
    if (!options.registryFile.empty() && stat(options.registryFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = options.registryFile + ": not a regular file";
        return false;
    }
    bool loaded = options.registryFile.empty()
                      ? host::LoadRegText(DefaultRegistryText(), "built-in handheld.reg", error)
                      : host::LoadRegFile(options.registryFile, error);
    if (!loaded) return false;

    sim::HandheldOptions hw;
    hw.gpsBaud = options.gpsBaud;
    hw.connectGps = options.connectGps;
    sim::SimClock& clock = sim::SimClock::Instance();
    // Mode and speed are set first, so the hardware is built under the clock it will run on.
    clock.SetMode(options.clock);
    clock.SetSpeed(options.speed);
    hardware_ = std::make_unique<sim::Handheld>(hw);

    if (!options.tracePort.empty()) {
        int com = ParsePortName(options.tracePort);
        if (com == 0) {
            *error = "--trace: no port " + options.tracePort + " on this handheld (COM1 to COM5)";
            return false;
        }
        std::string name = "COM" + std::to_string(com);
        // The callback outlives this function's locals, so it captures the name by value. Being
        // set before Activate, it also sees the drivers' start.
        hardware_->Uart(com).SetTraceCallback([name](const sim::UartTraceRecord& record) {
            std::printf("trace %s\n", sim::FormatTraceRecord(name, record).c_str());
        });
    }
    return true;
}

// One running port is enough for success. active_ is set before the results are examined, so
// Shutdown deactivates the manager even when no port came up.
bool HandheldSession::Activate(std::string* error) {
    activation_.clear();
    if (!devmgr::DeviceManager::Instance().ActivateAll(&activation_, error)) return false;
    active_ = true;
    for (const auto& result : activation_)
        if (result.activated) return true;
    *error = "no port of the registry came up";
    return false;
}

void HandheldSession::PrintPortTable() const {
    std::printf("%-6s %-14s %-26s %5s %8s  %s\n", "port", "class", "window", "IRQ", "SysIntr", "state");
    for (const auto& result : activation_) {
        HKEY key = nullptr;
        // 0 is a valid IRQ, so MAXDWORD stands for a missing one, while a SysIntr of 0 means none.
        // If the key does not open, these defaults make up the row.
        DWORD arrayIndex = 0, irq = MAXDWORD, sysIntr = 0, base = 0, length = 0;
        const char* space = "mem";
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, result.deviceKeyPath.c_str(), 0, 0, &key) == 0) {
            arrayIndex = devmgr::ReadDword(key, u"DeviceArrayIndex").value_or(0);
            irq = devmgr::ReadDword(key, u"Irq").value_or(MAXDWORD);
            sysIntr = devmgr::ReadDword(key, u"SysIntr").value_or(0);
            base = devmgr::ReadDword(key, u"MemBase").value_or(0);
            length = devmgr::ReadDword(key, u"MemLen").value_or(0);
            // A missing or zero MemBase switches the row to the I/O values; InterfaceType 1 is
            // labelled "io", and any other or missing type "bus".
            if (base == 0) {
                base = devmgr::ReadDword(key, u"IoBase").value_or(0);
                length = devmgr::ReadDword(key, u"IoLen").value_or(0);
                space = devmgr::ReadDword(key, u"InterfaceType").value_or(MAXDWORD) == 1 ? "io" : "bus";
            }
            RegCloseKey(key);
        }
        char window[64];
        std::snprintf(window, sizeof(window), "%s 0x%08X +0x%X", space, base, length);
        char irqText[16] = "-";
        if (irq != MAXDWORD) std::snprintf(irqText, sizeof(irqText), "%u", irq);
        char sysText[16] = "-";
        if (sysIntr != 0) std::snprintf(sysText, sizeof(sysText), "%u", sysIntr);
        std::string name = host::Utf8(result.name);
        if (!name.empty() && name.back() == ':') name.pop_back();
        // The temporary "failed: ..." string lives until the printf call is complete, so its
        // c_str() stays valid.
        std::printf("%-6s %-14s %-26s %5s %8s  %s\n", name.c_str(), ClassName(arrayIndex), window, irqText, sysText,
                    result.activated ? "running" : ("failed: " + result.reason).c_str());
    }
    std::fflush(stdout);
}

std::string HandheldSession::ClockSummary() const {
    sim::SimClock& clock = sim::SimClock::Instance();
    if (clock.Mode() != sim::ClockMode::Real) return "";
    const auto stats = clock.GetStats();
    char text[160];
    std::snprintf(text, sizeof(text), "real clock: %llu lags beyond %lld ms forgiven, %.3f s in all",
                  static_cast<unsigned long long>(stats.lagsForgiven),
                  static_cast<long long>(sim::SimClock::kForgivenLag.count() / 1000000),
                  std::chrono::duration<double>(stats.lagForgiven).count());
    return text;
}

bool HandheldSession::StartWaveform(const std::string& path, std::uint64_t limitBytes, std::string* error) {
    sim::VcdOptions options;
    options.limitBytes = limitBytes;
    // The path is copied into the callback, which can run long after this call has returned.
    options.onStop = [path](const std::string& note) {
        std::fprintf(stderr, "tevo-sim: --vcd %s: %s\n", path.c_str(), note.c_str());
    };
    if (!hardware_->StartVcd(path, options, error)) {
        *error = "--vcd: " + *error;
        return false;
    }
    // Set only on success: a non-empty path tells Shutdown that there is a recording to stop.
    waveformPath_ = path;
    return true;
}

// Drivers stop first, while their hardware is still there; the recording ends after them and so
// includes their shutdown. Clearing active_ and waveformPath_ makes a second call skip both parts,
// but Teardown is called each time and must bear that.
void HandheldSession::Shutdown() {
    if (active_) {
        devmgr::DeviceManager::Instance().DeactivateAll();
        active_ = false;
    }
    if (hardware_ && !waveformPath_.empty()) {
        const sim::VcdWriter::Stats stats = hardware_->StopVcd();
        std::printf("waveform: %s: %llu changes, %.1f MiB", waveformPath_.c_str(),
                    static_cast<unsigned long long>(stats.changes), static_cast<double>(stats.bytes) / (1 << 20));
        if (stats.lateChanges != 0)
            std::printf(", %llu written later than their time", static_cast<unsigned long long>(stats.lateChanges));
        if (stats.stoppedEarly) std::printf(" (stopped early: %s)", stats.stopReason.c_str());
        std::printf("\n");
        std::fflush(stdout);
        // The flag depends on the wording of the reason: an early stop whose text lacks "failed"
        // does not set it.
        if (stats.stopReason.find("failed") != std::string::npos) waveformFailed_ = true;
        waveformPath_.clear();
    }
    if (hardware_) hardware_->Teardown();
}

}  // namespace tevo_sim
