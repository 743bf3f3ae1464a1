// Transfer between two ports of the default handheld on a null-modem cable, through the device
// manager and the application comm API: 1 MiB each way with RTS/CTS on the chosen clock. Prints,
// per direction, the bytes, the simulated and the wall time, the fraction of the line rate in
// simulated time, the wall speed as a multiple of the line rate, overruns, interrupts per KiB and
// the process's CPU time per byte; exits 1 when a byte was lost or changed.
//
//   bench_null_modem_transfer [--clock virtual|real|free] [--ports A,B] [--bytes N] [--baud B]
//                             [--reg path/to/handheld.reg] [--vcd FILE]
//
// It boots the default handheld built into it, as tevo-sim does; --reg boots another registry.
// --vcd records both ports' lines as a waveform dump meanwhile, to show what recording costs.
//
// The default pair is COM4 (16550, I/O space) and COM5 (16550, mapped) at 115200 baud; the board
// ports COM1 and COM3 run at 921600 unless --baud says otherwise. The default clock is virtual.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "devmgr/device_manager.h"
#include "host/reg_file.h"
#include "host/strings_util.h"
#include "sim/bus.h"
#include "sim/handheld.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"
#include "tools/tevo-sim/default_registry.h"

namespace {

using SimTime = sim::SimClock;
using WallTime = std::chrono::steady_clock;

// Used just to choose the default baud rate, and both ends must pass: ports 1,3 start at 921600,
// while 1,4 falls back to 115200.
bool IsBoardPort(int com) { return com >= 1 && com <= 3; }

// User and system time of every thread in the process so far, simulation and test alike. The
// figure is cumulative, so main subtracts a reading taken before the transfer.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One direction of the transfer. The two directions share the same pair of handles, swapped, so
// neither owns them and main closes them. Run fills in `got` and the two durations; main may read
// them once the thread running Run has been joined.
struct Direction {
    std::string name;
    int fromCom;
    int toCom;
    HANDLE from;
    HANDLE to;
    std::vector<BYTE> data;
    std::vector<BYTE> got;
    double simSeconds = 0;
    double wallSeconds = 0;
};

// Sends from a thread of its own while the calling thread reads. Both must go on at once: under
// RTS/CTS a sender stalls when nobody empties the receiver. The writer is joined before returning,
// so `data` is no longer in use afterwards.
void Run(Direction& d) {
    const auto simStart = SimTime::now();
    const auto wallStart = WallTime::now();
    sim::Thread writer(d.name + " writer", [&] {
        size_t sent = 0;
        while (sent < d.data.size()) {
            DWORD n = 0;
            // At most 16 KiB per call, so the default 1 MiB takes at least 64 writes; `sent`
            // advances by what the driver took, not by what was offered.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(16384, d.data.size() - sent));
            // Giving up on a failed or empty write keeps the writer from spinning. The reader then
            // notices the missing bytes by its empty reads.
            if (!WriteFile(d.from, d.data.data() + sent, chunk, &n, nullptr) || n == 0) break;
            sent += n;
        }
    });
    std::vector<BYTE> buffer(4096);
    auto simLast = simStart;
    auto wallLast = wallStart;
    int idle = 0;
    while (d.got.size() < d.data.size() && idle < 2) {  // lost bytes never come: stop after 2 empty reads
        DWORD n = 0;
        if (!ReadFile(d.to, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) break;
        // Counts empty reads in a row; one byte resets it. An empty read lasts the 500 ms set in
        // OpenAt, so the loop gives up after about a second of silence.
        idle = n == 0 ? idle + 1 : 0;
        if (n != 0) {
            // Taken just for reads that brought something, so the silent reads at the end of a
            // lossy run do not lower the reported rate.
            simLast = SimTime::now();
            wallLast = WallTime::now();
        }
        d.got.insert(d.got.end(), buffer.begin(), buffer.begin() + n);
    }
    // Must come before the join: writes have no time-out, so one held back by CTS could otherwise
    // keep join waiting forever.
    if (d.got.size() < d.data.size()) PurgeComm(d.from, PURGE_TXABORT);  // let a stuck writer go
    writer.join();
    d.simSeconds = std::chrono::duration<double>(simLast - simStart).count();  // to the last byte received
    d.wallSeconds = std::chrono::duration<double>(wallLast - wallStart).count();
}

// Opens a port for 8N1 with RTS/CTS. Failures are printed here and come back as
// INVALID_HANDLE_VALUE; otherwise the caller owns the handle.
HANDLE OpenAt(int com, DWORD baud) {
    const std::u16string name = host::Utf16("COM" + std::to_string(com) + ":");
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open COM%d: (error %u)\n", com, GetLastError());
        return h;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    // Starts from the port's present settings, so the fields not assigned below keep their values.
    GetCommState(h, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // The two halves of hardware flow control: our output waits for CTS, and our RTS drops when
    // the receive buffer fills. Over the crossed cable each end's RTS holds the other's
    // transmitter.
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb)) {
        std::fprintf(stderr, "COM%d: %u baud refused\n", com, baud);
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    // A read returns 5 ms after the last byte once some came, or after 500 ms in all; the two
    // zeros at the end leave writes without a time-out. At 115200 baud a full 4096-byte read takes
    // about 356 ms, so it fits in the 500.
    COMMTIMEOUTS t = {5, 0, 500, 0, 0};
    SetCommTimeouts(h, &t);
    return h;
}

}  // namespace

// Loads the registry, sets the clock mode, builds the handheld and its cable, then activates and
// opens the ports; each step builds on the ones before. Status 2 means that options or setup
// failed and nothing was measured, which keeps 1 for lost or changed data.
int main(int argc, char** argv) {
    size_t bytes = 1 << 20;
    DWORD baud = 0;
    int first = 4, second = 5;
    sim::ClockMode mode = sim::ClockMode::Virtual;
    std::string reg;  // empty: the built-in default handheld
    std::string vcd;
    // Options come in name and value pairs, hence the step of two; a name left alone at the end is
    // refused.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        if (!std::strcmp(argv[i], "--bytes")) {
            // Base 0 also accepts hexadecimal, so 0x100000 is the default 1 MiB.
            bytes = std::strtoul(argv[i + 1], nullptr, 0);
        } else if (!std::strcmp(argv[i], "--baud")) {
            baud = static_cast<DWORD>(std::strtoul(argv[i + 1], nullptr, 0));
        } else if (!std::strcmp(argv[i], "--reg")) {
            reg = argv[i + 1];
        } else if (!std::strcmp(argv[i], "--vcd")) {
            vcd = argv[i + 1];
        } else if (!std::strcmp(argv[i], "--clock")) {
            auto parsed = sim::ParseClockMode(argv[i + 1]);
            if (!parsed) {
                std::fprintf(stderr, "--clock %s: expected virtual, real or free\n", argv[i + 1]);
                return 2;
            }
            mode = *parsed;
        } else if (!std::strcmp(argv[i], "--ports")) {
            if (std::sscanf(argv[i + 1], "%d,%d", &first, &second) != 2 || first < 1 || first > 5 || second < 1 ||
                second > 5 || first == second) {
                std::fprintf(stderr, "--ports: two different ports of COM1 to COM5, e.g. 1,3\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Zero stands for "not given", so an explicit --baud 0 gets the default too.
    if (baud == 0) baud = IsBoardPort(first) && IsBoardPort(second) ? 921600 : 115200;

    std::string error;
    const bool loaded = reg.empty() ? host::LoadRegText(tevo_sim::DefaultRegistryText(), "built-in handheld.reg", &error)
                                    : host::LoadRegFile(reg, &error);
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", reg.empty() ? "the built-in handheld.reg" : reg.c_str(),
                     error.c_str());
        return 2;
    }
    sim::SimClock& clock = sim::SimClock::Instance();
    // Set before the handheld exists and before a transfer thread starts, so the whole run keeps
    // one mode.
    clock.SetMode(mode);
    sim::Handheld handheld;
    handheld.ConnectNullModem(first, second);
    if (!vcd.empty()) {
        sim::VcdOptions options;
        options.ports = {first, second};
        // 4 GiB; the ull suffix is needed because 4 << 30 does not fit a 32-bit int. A dump that
        // ended early is marked in the summary.
        options.limitBytes = 4ull << 30;
        if (!handheld.StartVcd(vcd, options, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }

    auto& dm = devmgr::DeviceManager::Instance();
    for (int com : {first, second}) {
        const std::u16string key = host::Utf16("Drivers\\BuiltIn\\COM" + std::to_string(com));
        devmgr::ActivationResult result;
        // The call and its result are tested separately: a call that went through may still report
        // a driver that did not activate.
        if (!dm.Activate(key, &result) || !result.activated) {
            std::fprintf(stderr, "COM%d: activation failed: %s\n", com, result.reason.c_str());
            return 2;
        }
    }
    HANDLE a = OpenAt(first, baud);
    HANDLE b = OpenAt(second, baud);
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return 2;

    const std::string nameA = "COM" + std::to_string(first), nameB = "COM" + std::to_string(second);
    Direction there{nameA + " -> " + nameB, first, second, a, b, std::vector<BYTE>(bytes), {}};
    Direction back{nameB + " -> " + nameA, second, first, b, a, std::vector<BYTE>(bytes), {}};
    // Odd multipliers make each pattern run through all 256 byte values before repeating: 3, 10,
    // 17... one way and 5, 18, 31... the other. A short loss shifts what follows; the loss of a
    // multiple of 256 still shows in the length.
    for (size_t i = 0; i < bytes; ++i) {
        there.data[i] = static_cast<BYTE>(i * 7 + 3);
        back.data[i] = static_cast<BYTE>(i * 13 + 5);
    }
    // After opening, so that the interrupts of the setup do not count towards the transfer.
    for (int com : {first, second}) handheld.Uart(com).ResetCounters();
    std::printf("%zu bytes each way between %s and %s at %u baud, RTS/CTS, %s clock\n", bytes, nameA.c_str(),
                nameB.c_str(), baud, sim::ToString(mode));
    const double cpuStart = ProcessCpuSeconds();
    const std::uint64_t accessesStart = sim::Bus::Instance().DeviceAccesses();
    {
        // One direction runs on a new thread and the other on this one; with the writer each Run
        // starts, four threads share the two handles.
        sim::Thread t(there.name + " reader", [&] { Run(there); });
        Run(back);
        t.join();
    }
    // Read before the waveform is closed and the results are printed, so neither is charged to the
    // transfer.
    const double cpuSeconds = ProcessCpuSeconds() - cpuStart;
    if (!vcd.empty()) {
        const auto stats = handheld.StopVcd();
        std::printf("waveform %s: %llu changes, %.1f MiB, %llu late%s\n", vcd.c_str(),
                    static_cast<unsigned long long>(stats.changes), static_cast<double>(stats.bytes) / (1 << 20),
                    static_cast<unsigned long long>(stats.lateChanges), stats.stoppedEarly ? ", stopped early" : "");
    }

    int failures = 0;
    // A character is ten bits on the line: start, eight data, stop. 115200 baud gives 11520
    // bytes/s, so 1 MiB needs at least 91.0 s.
    const double lineBytesPerSecond = baud / 10.0;  // 8N1
    for (Direction* d : {&there, &back}) {
        const bool intact = d->got == d->data;
        failures += intact ? 0 : 1;
        const auto rx = handheld.Uart(d->toCom).Counters();
        const double kib = static_cast<double>(d->got.size()) / 1024.0;
        std::printf("%s: %zu of %zu bytes, %s\n", d->name.c_str(), d->got.size(), d->data.size(),
                    intact ? "intact" : "LOST OR CHANGED");
        // When nothing arrived both durations are 0, and the guards print 0 instead of dividing.
        // For example, 1 MiB in 91.1 s at 115200 baud prints 0.9991.
        std::printf("  simulated %.3f s, %.4f of the line rate; wall %.3f s, %.2f times the line rate\n", d->simSeconds,
                    d->simSeconds > 0 ? d->got.size() / d->simSeconds / lineBytesPerSecond : 0.0, d->wallSeconds,
                    d->wallSeconds > 0 ? d->got.size() / d->wallSeconds / lineBytesPerSecond : 0.0);
        std::printf("  %s overruns %llu, receive interrupts %.1f per KiB, all interrupts %.1f per KiB\n",
                    ("COM" + std::to_string(d->toCom)).c_str(), static_cast<unsigned long long>(rx.overruns),
                    kib > 0 ? rx.receiveInterrupts / kib : 0.0, kib > 0 ? rx.interruptsRaised / kib : 0.0);
    }
    // The extra 1 keeps the divisor above zero when nothing moved.
    std::printf("process CPU %.3f s, %.2f us per byte moved\n", cpuSeconds,
                1e6 * cpuSeconds / static_cast<double>(there.got.size() + back.got.size() + 1));
    const auto stats = clock.GetStats();
    const double moved = static_cast<double>(there.got.size() + back.got.size() + 1);
    std::printf("clock: %llu events, %.2f per byte; %.2f thread wake-ups and %.2f scheduler wake-ups per byte\n",
                static_cast<unsigned long long>(stats.eventsRun), stats.eventsRun / moved, stats.wakes / moved,
                stats.schedulerWakes / moved);
    std::printf("threads: %.2f clock waits per byte, %.0f %% of them asleep before their wake-up\n",
                stats.parks / moved, stats.parks ? 100.0 * stats.parksAsleep / stats.parks : 0.0);
    std::printf("bus: %.2f register accesses per byte\n",
                static_cast<double>(sim::Bus::Instance().DeviceAccesses() - accessesStart) / moved);
    if (mode == sim::ClockMode::Real) {
        std::printf("real clock: %llu lags beyond 100 ms forgiven, %.3f s in all\n",
                    static_cast<unsigned long long>(stats.lagsForgiven),
                    std::chrono::duration<double>(stats.lagForgiven).count());
    }
    // The accumulated line errors are printed for information; the exit status depends on the data
    // comparison alone.
    for (HANDLE h : {a, b}) {
        DWORD errors = 0;
        COMSTAT status = {};
        ClearCommError(h, &errors, &status);
        std::printf("%s: errors 0x%x%s\n", h == a ? nameA.c_str() : nameB.c_str(), errors,
                    (errors & CE_OVERRUN) ? " (overrun)" : "");
        CloseHandle(h);
    }
    dm.DeactivateAll();
    // _Exit does not flush stdio, so without this a report sent to a file or pipe could be lost.
    std::fflush(stdout);
    // The GPS timing-pulse thread (if any port started it) outlives the ports.
    std::_Exit(failures == 0 ? 0 : 1);
}
