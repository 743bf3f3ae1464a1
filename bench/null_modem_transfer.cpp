// Real-time transfer between two ports of the default handheld on a null-modem cable, through the
// device manager and the application comm API: 1 MiB each way with RTS/CTS, on a line clock that
// runs at real time without pacing. Prints the time taken, the fraction of the line rate reached
// and every overrun; exits 1 when a byte was lost or changed.
//
//   bench_null_modem_transfer [--ports A,B] [--bytes N] [--baud B] [--reg path/to/handheld.reg]
//
// The default pair is COM4 (16550, I/O space) and COM5 (16550, mapped) at 115200 baud; the board
// ports COM1 and COM3 run at 921600 unless --baud says otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "devmgr/device_manager.h"
#include "host/reg_file.h"
#include "host/strings_util.h"
#include "sim/handheld.h"

namespace {

// Finds the registry file relative to the executable, two folders above the one that holds it. At
// most 4095 bytes are read, and the length comes from n since readlink adds no terminator.
std::string DefaultRegFile() {
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/'));  // …/build/bin
    return dir + "/../../config/handheld.reg";
}

// Used only to choose the default baud rate.
bool IsBoardPort(int com) { return com >= 1 && com <= 3; }

// One way of the transfer, with its result. Each Direction is handled by its own Run call, so the
// two runs share no vectors and need no lock; main reads got and seconds after both are done.
struct Direction {
    std::string name;
    HANDLE from;
    HANDLE to;
    std::vector<BYTE> data;
    std::vector<BYTE> got;
    double seconds = 0;
};

// Reads on the calling thread while a second thread writes, so sending and receiving overlap. It
// returns only after the writer has ended, because the writer uses d by reference.
void Run(Direction& d) {
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < d.data.size()) {
            DWORD n = 0;
            // The last chunk is cut to what is left: 20000 bytes go out as 16384 and then 3616.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(16384, d.data.size() - sent));
            if (!WriteFile(d.from, d.data.data() + sent, chunk, &n, nullptr) || n == 0) break;
            sent += n;
        }
    });
    std::vector<BYTE> buffer(4096);
    auto last = start;
    int idle = 0;
    while (d.got.size() < d.data.size() && idle < 2) {  // lost bytes never come: stop after 2 empty reads
        DWORD n = 0;
        if (!ReadFile(d.to, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) break;
        // Only empty reads in a row count; one that brings data sets the count back to zero, so a
        // short pause doesn't end the transfer.
        idle = n == 0 ? idle + 1 : 0;
        if (n != 0) last = std::chrono::steady_clock::now();
        d.got.insert(d.got.end(), buffer.begin(), buffer.begin() + n);
    }
    // Without this, a writer blocked on CTS would never return, as OpenAt sets no write timeout,
    // and join would hang.
    if (d.got.size() < d.data.size()) PurgeComm(d.from, PURGE_TXABORT);  // let a stuck writer go
    writer.join();
    d.seconds = std::chrono::duration<double>(last - start).count();  // to the last byte received
}

// Opens an already activated port and sets it to 8 data bits, no parity, one stop bit and RTS/CTS.
// On failure it prints the reason and returns INVALID_HANDLE_VALUE; a handle whose settings were
// refused is closed first, so the caller has nothing to release.
HANDLE OpenAt(int com, DWORD baud) {
    const std::u16string name = host::Utf16("COM" + std::to_string(com) + ":");
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open COM%d: (error %u)\n", com, GetLastError());
        return h;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    // Reads the current settings first, so that SetCommState changes only the fields assigned
    // below.
    GetCommState(h, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb)) {
        std::fprintf(stderr, "COM%d: %u baud refused\n", com, baud);
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    // Reads return after a 5 ms gap between bytes or after 500 ms, which gives Run its empty reads
    // when the line goes quiet. Writes wait without limit.
    COMMTIMEOUTS t = {5, 0, 500, 0, 0};
    SetCommTimeouts(h, &t);
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    size_t bytes = 1 << 20;
    // Zero stands for "not given"; the default is chosen after parsing, since it depends on
    // --ports, which may come later on the command line.
    DWORD baud = 0;
    int first = 4, second = 5;
    std::string reg = DefaultRegFile();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--bytes")) {
            bytes = std::strtoul(argv[i + 1], nullptr, 0);
        } else if (!std::strcmp(argv[i], "--baud")) {
            baud = static_cast<DWORD>(std::strtoul(argv[i + 1], nullptr, 0));
        } else if (!std::strcmp(argv[i], "--reg")) {
            reg = argv[i + 1];
        } else if (!std::strcmp(argv[i], "--ports")) {
            // Both numbers must parse, lie in 1 to 5 and differ, since the cable joins two
            // separate ports: 1,3 passes, while 4,4 and 0,2 are refused.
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
    // The higher rate needs board ports at both ends: 1,3 gives 921600, but 3,4 gives 115200
    // because COM4 is not one.
    if (baud == 0) baud = IsBoardPort(first) && IsBoardPort(second) ? 921600 : 115200;

    std::string error;
    if (!host::LoadRegFile(reg, &error)) {
        std::fprintf(stderr, "cannot load %s: %s\n", reg.c_str(), error.c_str());
        return 2;
    }
    sim::Handheld handheld;
    handheld.SetRealTime();
    handheld.SetPacing(sim::LineClock::Pacing::Off);
    handheld.ConnectNullModem(first, second);

    auto& dm = devmgr::DeviceManager::Instance();
    for (int com : {first, second}) {
        const std::u16string key = host::Utf16("Drivers\\BuiltIn\\COM" + std::to_string(com));
        devmgr::ActivationResult result;
        if (!dm.Activate(key, &result) || !result.activated) {
            std::fprintf(stderr, "COM%d: activation failed: %s\n", com, result.reason.c_str());
            return 2;
        }
    }
    // Both ports are tried before the check, so one run reports the failures of both.
    HANDLE a = OpenAt(first, baud);
    HANDLE b = OpenAt(second, baud);
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return 2;

    const std::string nameA = "COM" + std::to_string(first), nameB = "COM" + std::to_string(second);
    // The two directions use the same pair of handles crosswise, so each handle is written by one
    // thread and read by another at the same time.
    Direction there{nameA + " -> " + nameB, a, b, std::vector<BYTE>(bytes), {}};
    Direction back{nameB + " -> " + nameA, b, a, std::vector<BYTE>(bytes), {}};
    for (size_t i = 0; i < bytes; ++i) {
        // The byte value depends on the position, with a different step for each direction, so
        // lost, shifted or crossed data shows up in the comparison.
        there.data[i] = static_cast<BYTE>(i * 7 + 3);
        back.data[i] = static_cast<BYTE>(i * 13 + 5);
    }
    std::printf("%zu bytes each way between %s and %s at %u baud, RTS/CTS, real time\n", bytes, nameA.c_str(),
                nameB.c_str(), baud);
    std::thread t([&] { Run(there); });
    Run(back);
    t.join();

    int failures = 0;
    for (Direction* d : {&there, &back}) {
        // Ten line bits per byte with start and stop bit: 1 MiB at 115200 baud takes about 91 s at
        // best.
        const double lineSeconds = static_cast<double>(d->data.size()) * 10.0 / baud;
        // Vector comparison covers length and content, so missing bytes also make the direction a
        // failure.
        const bool intact = d->got == d->data;
        failures += intact ? 0 : 1;
        const double fraction = static_cast<double>(d->got.size()) / static_cast<double>(d->data.size());
        std::printf("%s: %zu of %zu bytes in %.2f s, %.1f %% of the line rate, %s\n", d->name.c_str(), d->got.size(),
                    d->data.size(), d->seconds, d->seconds > 0 ? 100.0 * lineSeconds * fraction / d->seconds : 0.0,
                    intact ? "intact" : "DIFFERENT");
    }
    for (int com : {first, second}) {
        // Counted by the simulated UART itself, whereas ClearCommError below gives the errors the
        // driver reports.
        const auto c = handheld.Uart(com).Counters();
        std::printf("COM%d: overruns %llu, interrupts %llu, line errors %llu\n", com,
                    static_cast<unsigned long long>(c.overruns), static_cast<unsigned long long>(c.interruptsRaised),
                    static_cast<unsigned long long>(c.lineErrors));
    }
    for (HANDLE h : {a, b}) {
        DWORD errors = 0;
        COMSTAT status = {};
        ClearCommError(h, &errors, &status);
        std::printf("%s: errors 0x%x%s\n", h == a ? nameA.c_str() : nameB.c_str(), errors,
                    (errors & CE_OVERRUN) ? " (overrun)" : "");
        CloseHandle(h);
    }
    // The drivers are shut down before handheld is destroyed at the end of main.
    dm.DeactivateAll();
    return failures == 0 ? 0 : 1;
}
