// Real-time transfer between the handheld's RS-232 port (COM1) and four-wire port (COM3) on a
// null-modem cable, through the device manager and the application comm API: 1 MiB each way at
// 921600 baud with RTS/CTS, on a line clock that runs at real time without pacing. Prints the time
// taken, the fraction of the line rate reached and every overrun.
//
//   bench_board_transfer [--bytes N] [--baud B] [--reg path/to/handheld.reg]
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
#include "sim/handheld.h"

namespace {

// Builds the default path from the running executable's own location, so the benchmark works from
// any working directory: /x/build/bin/bench gives /x/build/bin/../../config/handheld.reg, that is
// /x/config/handheld.reg. readlink writes no terminator, so the string is cut to the returned
// length n.
std::string DefaultRegFile() {
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/'));  // …/build/bin
    return dir + "/../../config/handheld.reg";
}

// One way of the transfer. Run sends data through from, collects what arrives at to in got and
// sets seconds; main compares the two vectors once both runs have ended.
struct Direction {
    const char* name;
    HANDLE from;
    HANDLE to;
    std::vector<BYTE> data;
    std::vector<BYTE> got;
    double seconds = 0;
};

// Sends from a second thread while the calling thread reads, because with RTS/CTS a large write
// can only finish if the other end is being drained.
void Run(Direction& d) {
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < d.data.size()) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(16384, d.data.size() - sent));
            // A write may accept less than the chunk, so sent advances by n. Zero bytes ends the
            // loop, which would otherwise repeat the same write.
            if (!WriteFile(d.from, d.data.data() + sent, chunk, &n, nullptr) || n == 0) break;
            sent += n;
        }
    });
    std::vector<BYTE> buffer(1024);
    auto last = start;
    int idle = 0;
    while (d.got.size() < d.data.size() && idle < 2) {  // lost bytes never come: stop after 2 empty reads
        DWORD n = 0;
        if (!ReadFile(d.to, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) break;
        idle = n == 0 ? idle + 1 : 0;
        // Moves only when bytes arrive, so the empty reads that end a short transfer don't count
        // as transfer time.
        if (n != 0) last = std::chrono::steady_clock::now();
        d.got.insert(d.got.end(), buffer.begin(), buffer.begin() + n);
    }
    // Writes have no timeout here, so a writer held back by CTS would keep join waiting.
    if (d.got.size() < d.data.size()) PurgeComm(d.from, PURGE_TXABORT);  // let a stuck writer go
    writer.join();
    d.seconds = std::chrono::duration<double>(last - start).count();  // to the last byte received
}

}  // namespace

int main(int argc, char** argv) {
    size_t bytes = 1 << 20;
    DWORD baud = 921600;
    std::string reg = DefaultRegFile();
    // Options come in name and value pairs. Base 0 lets numbers be given in hex too: --bytes
    // 0x1000 is 4096.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--bytes")) bytes = std::strtoul(argv[i + 1], nullptr, 0);
        else if (!std::strcmp(argv[i], "--baud")) baud = static_cast<DWORD>(std::strtoul(argv[i + 1], nullptr, 0));
        else if (!std::strcmp(argv[i], "--reg")) reg = argv[i + 1];
    }

    std::string error;
    if (!host::LoadRegFile(reg, &error)) {
        std::fprintf(stderr, "cannot load %s: %s\n", reg.c_str(), error.c_str());
        return 2;
    }
    sim::Handheld handheld;
    handheld.SetRealTime();
    handheld.SetPacing(sim::LineClock::Pacing::Off);
    handheld.ConnectNullModem(1, 3);

    auto& dm = devmgr::DeviceManager::Instance();
    for (const char16_t* key : {u"Drivers\\BuiltIn\\COM1", u"Drivers\\BuiltIn\\COM3"}) {
        devmgr::ActivationResult result;
        if (!dm.Activate(key, &result) || !result.activated) {
            std::fprintf(stderr, "activation failed: %s\n", result.reason.c_str());
            return 2;
        }
    }
    HANDLE com1 = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE com3 = CreateFileW(u"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (com1 == INVALID_HANDLE_VALUE || com3 == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open COM1:/COM3:\n");
        return 2;
    }
    for (HANDLE h : {com1, com3}) {
        DCB dcb = {};
        dcb.DCBlength = sizeof(dcb);
        // Starts from the driver's current settings, so the fields not set below keep their
        // values.
        GetCommState(h, &dcb);
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        // Each end's RTS reaches the other's CTS over the cable, so a receiver that falls behind
        // can pause the sender.
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        if (!SetCommState(h, &dcb)) {
            std::fprintf(stderr, "%u baud refused\n", baud);
            return 2;
        }
        // A read ends after a 5 ms gap between bytes or 500 ms in total, so two empty reads take
        // about a second. The zero write values mean no write timeout.
        COMMTIMEOUTS t = {5, 0, 500, 0, 0};
        SetCommTimeouts(h, &t);
    }

    Direction there{"COM1 -> COM3", com1, com3, std::vector<BYTE>(bytes), {}};
    Direction back{"COM3 -> COM1", com3, com1, std::vector<BYTE>(bytes), {}};
    for (size_t i = 0; i < bytes; ++i) {
        // Both factors are odd, so each pattern runs through all 256 byte values before it
        // repeats, and a lost byte shifts everything after it. The two directions start
        // differently: 3, 10, 17 and 5, 18, 31.
        there.data[i] = static_cast<BYTE>(i * 7 + 3);
        back.data[i] = static_cast<BYTE>(i * 13 + 5);
    }
    std::thread t([&] { Run(there); });
    Run(back);
    t.join();

    int failures = 0;
    for (Direction* d : {&there, &back}) {
        // A byte takes 10 bits on the line: start, eight data and stop. 1048576 bytes at 921600
        // baud need about 11.38 s.
        const double lineSeconds = static_cast<double>(d->data.size()) * 10.0 / baud;
        const bool intact = d->got == d->data;
        failures += intact ? 0 : 1;
        // Scales the rate to the bytes that arrived: half the data in the full line time counts as
        // 50 %.
        const double fraction = static_cast<double>(d->got.size()) / static_cast<double>(d->data.size());
        std::printf("%s: %zu of %zu bytes in %.2f s, %.1f %% of the line rate, %s\n", d->name, d->got.size(),
                    d->data.size(), d->seconds, d->seconds > 0 ? 100.0 * lineSeconds * fraction / d->seconds : 0.0,
                    intact ? "intact" : "DIFFERENT");
    }
    for (int com : {1, 3}) {
        const auto c = handheld.Uart(com).Counters();
        std::printf("COM%d: overruns %llu, interrupts %llu, line errors %llu\n", com,
                    static_cast<unsigned long long>(c.overruns), static_cast<unsigned long long>(c.interruptsRaised),
                    static_cast<unsigned long long>(c.lineErrors));
    }
    for (HANDLE h : {com1, com3}) {
        DWORD errors = 0;
        COMSTAT status = {};
        ClearCommError(h, &errors, &status);
        std::printf("%s errors 0x%x%s\n", h == com1 ? "COM1:" : "COM3:", errors,
                    (errors & CE_OVERRUN) ? " (overrun)" : "");
        CloseHandle(h);
    }
    // Runs while handheld still exists, so the drivers shut down before the simulated hardware
    // goes away.
    dm.DeactivateAll();
    return failures == 0 ? 0 : 1;
}
