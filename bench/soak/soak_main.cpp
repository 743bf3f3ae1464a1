// Soak: the five ports of the default handheld at work together for a given simulated time.
//
//   bench_soak [--seconds N] [--seed S] [--clock virtual|real] [--reg path/to/handheld.reg]
//              [--trace N]
//
// GPS fixes on COM2 read by an application; transfers in random sizes with RTS/CTS between COM1
// and COM3 and between COM4 and COM5 (null-modem cables), with random line settings, purges,
// comm-event waits, closes and re-opens; a system suspend and resume every few seconds. Every
// byte is checked where the settings allow: a transfer that no purge or power cut touched must
// arrive whole; one that was cut may miss the bytes the cut explains and nothing else (see
// stream_check.h). Each simulated minute prints the bytes moved per direction, the checks done,
// the process's RSS and the host's open handles and live allocations. Exits 1 on any lost or
// changed byte, any growth of memory or handles beyond a fixed bound after the warm-up, or a
// hang (the clock's watchdog, and a progress check of every part). With --trace N, a failed check
// also prints the receiving UART's registers and its last N register accesses and line changes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/soak/gps_app.h"
#include "bench/soak/pair.h"
#include "bench/soak/soak.h"
#include "host/fault_injection.h"
#include "host/handle_table.h"
#include "host/reg_file.h"
#include "sim/handheld.h"

namespace {

using namespace soak;
using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

// Growth allowed after the warm-up over the largest value seen during it.
constexpr std::size_t kRssGrowthBytes = 16u << 20;
constexpr std::size_t kHandleGrowth = 16;
constexpr std::size_t kAllocationGrowth = 256;
// The sanitizers keep freed memory aside (ASan's quarantine) and map shadow memory as it is
// touched: RSS says nothing about leaks there, so it is printed but not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeRss = false;
#else
constexpr bool kJudgeRss = true;
#endif
// A part that shows no progress for this long has hung.
constexpr auto kStallLimit = 120s;

std::string DefaultRegFile() {
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/'));  // …/build/bin
    return dir + "/../../config/handheld.reg";
}

std::size_t RssBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct Sample {
    std::size_t rss, handles, allocations;
};

Sample Take() { return {RssBytes(), host::OpenHandleCount(), host::LiveAllocations()}; }

double Mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
double MiB(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// One port that the power check watches: its open epoch (odd while open) and EV_POWER count.
struct Watched {
    std::string name;
    std::function<std::uint64_t()> epoch;
    std::atomic<std::uint64_t>* power;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3600;
    std::uint64_t seed = std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32);
    sim::ClockMode mode = sim::ClockMode::Virtual;
    std::string reg = DefaultRegFile();
    std::size_t traceTail = 0;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        if (!std::strcmp(argv[i], "--seconds")) {
            seconds = std::strtod(argv[i + 1], nullptr);
            if (!(seconds > 0)) {
                std::fprintf(stderr, "--seconds %s: expected a positive number\n", argv[i + 1]);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--seed")) {
            seed = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (!std::strcmp(argv[i], "--trace")) {
            traceTail = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (!std::strcmp(argv[i], "--reg")) {
            reg = argv[i + 1];
        } else if (!std::strcmp(argv[i], "--clock")) {
            auto parsed = sim::ParseClockMode(argv[i + 1]);
            if (!parsed || *parsed == sim::ClockMode::Free) {
                std::fprintf(stderr, "--clock %s: expected virtual or real\n", argv[i + 1]);
                return 2;
            }
            mode = *parsed;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("soak: %.0f simulated seconds, seed %llu, %s clock (replay with --seed %llu)%s\n", seconds,
                static_cast<unsigned long long>(seed), sim::ToString(mode), static_cast<unsigned long long>(seed),
                !kJudgeRss ? "; RSS not judged under a sanitizer" : traceTail != 0 ? "; RSS not judged with --trace" : "");

    std::string error;
    if (!host::LoadRegFile(reg, &error)) {
        std::fprintf(stderr, "cannot load %s: %s\n", reg.c_str(), error.c_str());
        return 2;
    }
    sim::SimClock& clock = sim::SimClock::Instance();
    clock.SetMode(mode);
    clock.SetStallHandler([](const std::string& report) {
        std::printf("FAIL: the simulation stalled\n%s\n", report.c_str());
        std::fflush(stdout);
        std::_Exit(3);
    });

    sim::Handheld handheld;  // the GPS receiver on COM2
    handheld.ConnectNullModem(1, 3);
    handheld.ConnectNullModem(4, 5);
    if (traceTail != 0) {
        for (int com : {1, 3, 4, 5}) handheld.Uart(com).EnableTraceRing(traceTail);
    }
    auto& dm = devmgr::DeviceManager::Instance();
    std::vector<devmgr::ActivationResult> results;
    if (!dm.ActivateAll(&results, &error)) {
        std::fprintf(stderr, "activation: %s\n", error.c_str());
        return 2;
    }
    for (const auto& r : results) {
        if (!r.activated) {
            std::fprintf(stderr, "activation of a port failed: %s\n", r.reason.c_str());
            return 2;
        }
    }

    g_uartFacts = [&handheld](int com) {
        const auto c = handheld.Uart(com).Counters();
        return "COM" + std::to_string(com) + " UART: " + std::to_string(c.bytesReceived) + " received, " +
               std::to_string(c.overruns) + " overruns, " + std::to_string(c.lineErrors) + " line errors, " +
               std::to_string(c.charactersDropped) + " dropped";
    };
    System system(dm);
    // Every port once opened and closed, so that what a first open sets up for good is counted
    // before the baseline.
    for (int com = 1; com <= 5; ++com) {
        AppPort port(com);
        LineSettings s;
        s.baud = com == 2 ? 38400 : 9600;
        port.Open(s, com != 2, COMMTIMEOUTS{5, 0, 200, 0, 0}, AppPort::kWatchedEvents);
        port.Close();
    }
    const Sample closed = Take();
    std::printf("every port closed: %zu handles, %zu live allocations, RSS %.1f MiB\n", closed.handles,
                closed.allocations, MiB(closed.rss));

    Rng seeds(seed);
    const std::vector<DWORD> boardRates = {9600, 19200, 38400, 57600, 115200, 230400, 921600};
    const std::vector<DWORD> rates16550 = {9600, 19200, 38400, 57600, 115200};
    Pair board({1, 3, boardRates, 64, traceTail}, system, handheld, seeds.Next());
    Pair isa({4, 5, rates16550, 16, traceTail}, system, handheld, seeds.Next());
    GpsApp gps(system, seeds.Next());
    std::vector<Watched> watched = {
        {"COM1", [&] { return board.A().Epoch(); }, &board.A().Events().power},
        {"COM3", [&] { return board.B().Epoch(); }, &board.B().Events().power},
        {"COM4", [&] { return isa.A().Epoch(); }, &isa.A().Events().power},
        {"COM5", [&] { return isa.B().Epoch(); }, &isa.B().Events().power},
        {"COM2", [&] { return gps.Epoch(); }, &gps.Events().power},
    };

    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    const auto wallStart = WallClock::now();
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> lastSuspend{start.time_since_epoch().count()};

    board.Start();
    isa.Start();
    gps.Start();

    // Suspend and resume every 2 to 6 s, asleep for 5 to 300 ms; after each resume every port
    // open across it reports EV_POWER.
    sim::Thread power("suspend and resume", [&] {
        Rng rng(seeds.Next());
        while (!stop.load()) {
            sim::SleepFor(std::chrono::milliseconds(rng.Between(2000, 6000)), "until the next suspend");
            if (stop.load()) break;
            struct Before {
                std::uint64_t epoch, power;
            };
            std::vector<Before> before;
            system.Suspend();
            for (auto& w : watched) before.push_back({w.epoch(), w.power->load()});
            sim::SleepFor(std::chrono::milliseconds(rng.Between(5, 300)), "asleep");
            system.Resume();
            ++Totals().suspends;
            lastSuspend = Clock::now().time_since_epoch().count();
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if ((before[i].epoch & 1) == 0) continue;  // closed
                const bool seen = sim::PollUntil(
                    [&] { return watched[i].power->load() != before[i].power || watched[i].epoch() != before[i].epoch; },
                    500ms);
                if (watched[i].epoch() != before[i].epoch) continue;  // closed meanwhile
                ++Totals().powerChecks;
                if (!seen) Fail(watched[i].name + ": the resume was not reported (no EV_POWER)");
            }
        }
    });

    // Each part must move on.
    sim::Thread progress("progress check", [&] {
        while (!stop.load()) {
            sim::SleepFor(5s, "progress check");
            const auto now = Clock::now();
            std::string stalled;
            if (now - board.LastProgress() > kStallLimit) stalled += " " + board.Name() + " (" + board.Doing() + ")";
            if (now - isa.LastProgress() > kStallLimit) stalled += " " + isa.Name() + " (" + isa.Doing() + ")";
            if (now - gps.LastSentence() > kStallLimit) stalled += " COM2 (no GPS sentence)";
            if (now - Clock::time_point(Clock::duration(lastSuspend.load())) > kStallLimit) stalled += " suspend/resume";
            if (!stalled.empty() && !stop.load()) {
                std::printf("FAIL at %.3f s: no progress for %lld s:%s\n%s\n", SimSeconds(),
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()),
                            stalled.c_str(), clock.Report().c_str());
                std::fflush(stdout);
                std::_Exit(4);
            }
        }
    });

    // The minute report; growth is judged against the warm-up's largest values.
    const int minutes = static_cast<int>(seconds / 60);
    const int warmupMinutes = minutes >= 10 ? 2 : 1;
    Sample peak{0, 0, 0}, worst{0, 0, 0};
    std::uint64_t lastAB = 0, lastBA = 0, lastCD = 0, lastDC = 0;
    for (int minute = 1; minute <= minutes; ++minute) {
        sim::SleepUntil(start + std::chrono::minutes(minute), "minute report");
        const Sample s = Take();
        const auto& t = Totals();
        const double wall = std::chrono::duration<double>(WallClock::now() - wallStart).count();
        std::printf("minute %d (wall %.1f s): COM1>COM3 %.2f MB, COM3>COM1 %.2f MB, COM4>COM5 %.2f MB, "
                    "COM5>COM4 %.2f MB; checked %.1f MB in %llu exact rounds and %llu cut ones (%llu bytes lost "
                    "to %llu purges and %llu suspends), %llu GPS fixes; RSS %.1f MiB, handles %zu, allocations "
                    "%zu\n",
                    minute, wall, Mb(board.BytesAB() - lastAB), Mb(board.BytesBA() - lastBA),
                    Mb(isa.BytesAB() - lastCD), Mb(isa.BytesBA() - lastDC), Mb(t.bytesChecked.load()),
                    static_cast<unsigned long long>(t.roundsExact.load()),
                    static_cast<unsigned long long>(t.roundsAroundLoss.load()),
                    static_cast<unsigned long long>(t.bytesLostAllowed.load()),
                    static_cast<unsigned long long>(t.purges.load()), static_cast<unsigned long long>(t.suspends.load()),
                    static_cast<unsigned long long>(t.gpsFixes.load()), MiB(s.rss), s.handles, s.allocations);
        lastAB = board.BytesAB(), lastBA = board.BytesBA(), lastCD = isa.BytesAB(), lastDC = isa.BytesBA();
        if (minute <= warmupMinutes) {
            peak = {std::max(peak.rss, s.rss), std::max(peak.handles, s.handles),
                    std::max(peak.allocations, s.allocations)};
            continue;
        }
        worst = {std::max(worst.rss, s.rss), std::max(worst.handles, s.handles),
                 std::max(worst.allocations, s.allocations)};
        if (kJudgeRss && traceTail == 0 && s.rss > peak.rss + kRssGrowthBytes) {
            Fail("RSS " + std::to_string(MiB(s.rss)) + " MiB grew beyond the warm-up's " + std::to_string(MiB(peak.rss)) +
                 " MiB + 16 MiB");
        }
        if (s.handles > peak.handles + kHandleGrowth) {
            Fail(std::to_string(s.handles) + " handles, warm-up at most " + std::to_string(peak.handles) + " + 16");
        }
        if (s.allocations > peak.allocations + kAllocationGrowth) {
            Fail(std::to_string(s.allocations) + " live allocations, warm-up at most " +
                 std::to_string(peak.allocations) + " + 256");
        }
    }
    sim::SleepUntil(end, "end of the soak");

    stop = true;
    board.RequestStop();
    isa.RequestStop();
    gps.RequestStop();
    board.Join();
    isa.Join();
    gps.Join();
    power.join();
    progress.join();
    const double wall = std::chrono::duration<double>(WallClock::now() - wallStart).count();
    const Sample after = Take();

    const auto& t = Totals();
    std::printf("\nsoak of %.0f simulated seconds (seed %llu) took %.1f s of wall time\n",
                std::chrono::duration<double>(Clock::now() - start).count(), static_cast<unsigned long long>(seed), wall);
    std::printf("bytes: COM1>COM3 %.1f MB, COM3>COM1 %.1f MB, COM4>COM5 %.1f MB, COM5>COM4 %.1f MB; rounds %llu + %llu\n",
                Mb(board.BytesAB()), Mb(board.BytesBA()), Mb(isa.BytesAB()), Mb(isa.BytesBA()),
                static_cast<unsigned long long>(board.Rounds()), static_cast<unsigned long long>(isa.Rounds()));
    std::printf("checks: %.1f MB compared; %llu transfers arrived whole, %llu cut by a purge or power cut lost %llu "
                "bytes in %llu gaps (%llu stray characters) as allowed\n",
                Mb(t.bytesChecked.load()), static_cast<unsigned long long>(t.roundsExact.load()),
                static_cast<unsigned long long>(t.roundsAroundLoss.load()),
                static_cast<unsigned long long>(t.bytesLostAllowed.load()),
                static_cast<unsigned long long>(t.gapsAllowed.load()),
                static_cast<unsigned long long>(t.strayAllowed.load()));
    std::printf("        %llu settings changes, %llu the same settings again during a transfer, %llu purges, %llu "
                "re-opens, %llu comm-event checks\n",
                static_cast<unsigned long long>(t.settingsChanges.load()),
                static_cast<unsigned long long>(t.liveSettingsChanges.load()),
                static_cast<unsigned long long>(t.purges.load()), static_cast<unsigned long long>(t.reopens.load()),
                static_cast<unsigned long long>(t.eventChecks.load()));
    std::printf("        GPS: %llu sentences (%llu fixes) intact, %llu broken by a suspend or re-open, %llu re-opens\n",
                static_cast<unsigned long long>(t.gpsSentences.load()), static_cast<unsigned long long>(t.gpsFixes.load()),
                static_cast<unsigned long long>(t.gpsBrokenAllowed.load()),
                static_cast<unsigned long long>(t.gpsReopens.load()));
    std::printf("        %llu suspends, %llu EV_POWER checks\n", static_cast<unsigned long long>(t.suspends.load()),
                static_cast<unsigned long long>(t.powerChecks.load()));
    for (int com = 1; com <= 5; ++com) {
        const auto c = handheld.Uart(com).Counters();
        std::printf("        COM%d UART: %llu bytes sent, %llu received, %llu overruns, %llu line errors\n", com,
                    static_cast<unsigned long long>(c.bytesSent), static_cast<unsigned long long>(c.bytesReceived),
                    static_cast<unsigned long long>(c.overruns), static_cast<unsigned long long>(c.lineErrors));
    }
    std::printf("memory and handles: after the warm-up at most RSS %.1f MiB, %zu handles, %zu allocations (warm-up "
                "%.1f MiB, %zu, %zu)\n",
                MiB(worst.rss), worst.handles, worst.allocations, MiB(peak.rss), peak.handles, peak.allocations);
    std::printf("every port closed again: %zu handles, %zu live allocations (at the start %zu, %zu)\n", after.handles,
                after.allocations, closed.handles, closed.allocations);
    if (after.handles > closed.handles) Fail("handles left open: " + std::to_string(after.handles - closed.handles));
    if (after.allocations > closed.allocations) {
        Fail("allocations not freed: " + std::to_string(after.allocations - closed.allocations));
    }
    const bool ok = !Failed();
    std::printf("%s (%llu failures)\n", ok ? "PASS" : "FAIL", static_cast<unsigned long long>(FailureCount()));
    std::fflush(stdout);
    dm.DeactivateAll();
    // The GPS timing-pulse thread outlives the ports.
    std::_Exit(ok ? 0 : 1);
}
