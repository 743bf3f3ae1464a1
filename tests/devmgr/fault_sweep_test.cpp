// Fault-injection sweep over the default handheld. For each phase (boot, first open, suspend and
// resume, last close) one run counts every injectable platform call the phase makes, port by
// port and kind by kind; then the phase runs again once per counted call, that call failing,
// each run in a process of its own (a booted handheld leaves threads behind, and the port's
// first start writes the registry). Each run checks:
//   - the point was reached: the injected failure happened exactly once;
//   - the call failed cleanly with a platform error code, or succeeded where the point is
//     optional, and then the port works;
//   - a port that failed is not listed and cannot be opened, and what it took was given back:
//     live allocations, kernel handles, registry keys, mappings, bus handles, power services;
//   - every other port still works: data through its loopback plug, NMEA text from the GPS
//     receiver.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/strings_util.h"
#include "sim/clock_wait.h"
#include "tests/devmgr/handheld_fixture.h"

extern char** environ;

namespace devmgr_test {
namespace {

using devmgr::DeviceManager;
using host::Fault;

constexpr Fault kKinds[] = {
    Fault::Allocation,     Fault::EventCreation,  Fault::ThreadCreation,      Fault::RegistryOpen,
    Fault::RegistryCreate, Fault::RegistryQuery,  Fault::RegistrySet,         Fault::KernelIoControl,
    Fault::InterruptInitialize, Fault::BusAccessOpen, Fault::AddressTranslation, Fault::Mapping,
    Fault::PowerServiceCreate,
};
constexpr std::size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

const char* KindName(Fault kind) {
    switch (kind) {
        case Fault::Allocation: return "allocation";
        case Fault::EventCreation: return "event";
        case Fault::ThreadCreation: return "thread";
        case Fault::RegistryOpen: return "registry-open";
        case Fault::RegistryCreate: return "registry-create";
        case Fault::RegistryQuery: return "registry-query";
        case Fault::RegistrySet: return "registry-set";
        case Fault::KernelIoControl: return "kernel-io-control";
        case Fault::InterruptInitialize: return "interrupt";
        case Fault::BusAccessOpen: return "bus";
        case Fault::AddressTranslation: return "translation";
        case Fault::Mapping: return "mapping";
        case Fault::PowerServiceCreate: return "power-service";
        case Fault::Wait: return "wait";
    }
    return "?";
}

enum class Phase { Boot, FirstOpen, SuspendResume, Close };

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Boot: return "boot";
        case Phase::FirstOpen: return "first-open";
        case Phase::SuspendResume: return "suspend-resume";
        case Phase::Close: return "close";
    }
    return "?";
}

// One injectable call: the nth call of its kind inside the phase's step for the port (0: the
// whole handheld, for suspend and resume).
struct Point {
    int com = 0;
    std::size_t kind = 0;  // index into kKinds
    unsigned nth = 0;
};

std::string Describe(Phase phase, const Point& p) {
    return std::string(PhaseName(phase)) + " COM" + std::to_string(p.com) + " " + KindName(kKinds[p.kind]) + " #" +
           std::to_string(p.nth);
}

// ---- In the child: one run of a phase ----

using Counts = std::array<unsigned, kKindCount>;

Counts CallCounts() {
    Counts counts{};
    for (std::size_t k = 0; k < kKindCount; ++k) counts[k] = host::CallCount(kKinds[k]);
    return counts;
}

// What a port holds of the platform.
struct Holdings {
    std::size_t allocations, handles, keys, mappings, busHandles, powerServices;
    bool operator==(const Holdings&) const = default;
};

Holdings Held() {
    return {host::LiveAllocations(),  host::LiveHandles(),        host::OpenRegistryKeyCount(),
            host::LiveMappingCount(), host::OpenBusHandleCount(), host::LivePowerServiceCount()};
}

std::string ToString(const Holdings& h) {
    std::ostringstream out;
    out << "allocations " << h.allocations << ", handles " << h.handles << ", registry keys " << h.keys
        << ", mappings " << h.mappings << ", bus handles " << h.busHandles << ", power services " << h.powerServices;
    return out.str();
}

// The threads a step started run until they wait.
void Settle() { sim::SleepFor(std::chrono::milliseconds(200), "settling"); }

HANDLE OpenPort(int com) {
    return CreateFileW(PortName(com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// COM1, COM3, COM4, COM5: data round the loopback plug; COM2: the GPS receiver's NMEA text.
bool Works(int com, HANDLE h, std::string* why) {
    auto fail = [&](const std::string& what) {
        *why = "COM" + std::to_string(com) + ": " + what + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    };
    if (h == INVALID_HANDLE_VALUE) return fail("no handle");
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(h, &dcb)) return fail("GetCommState failed");
    dcb.BaudRate = com == 2 ? 38400 : 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(h, &dcb)) return fail("SetCommState failed");
    COMMTIMEOUTS timeouts{0, 0, 2500, 0, 1000};
    if (!SetCommTimeouts(h, &timeouts)) return fail("SetCommTimeouts failed");
    if (!PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR)) return fail("PurgeComm failed");
    if (com == 2) {
        char text[96] = {};
        DWORD got = 0;
        if (!ReadFile(h, text, sizeof(text) - 1, &got, nullptr)) return fail("ReadFile failed");
        if (std::string(text, got).find('$') == std::string::npos)
            return fail("no NMEA text in " + std::to_string(got) + " bytes");
        return true;
    }
    const std::string payload = "sweep " + std::to_string(com) + " 0123456789";
    DWORD written = 0;
    if (!WriteFile(h, payload.data(), static_cast<DWORD>(payload.size()), &written, nullptr))
        return fail("WriteFile failed");
    if (written != payload.size()) return fail("wrote " + std::to_string(written) + " of " + std::to_string(payload.size()));
    std::string back(payload.size(), '\0');
    DWORD got = 0;
    if (!ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &got, nullptr)) return fail("ReadFile failed");
    back.resize(got);
    if (back != payload) return fail("read back \"" + back + "\"");
    return true;
}

bool Works(int com, std::string* why) {
    HANDLE h = OpenPort(com);
    if (h == INVALID_HANDLE_VALUE) {
        *why = "COM" + std::to_string(com) + " does not open: error " + std::to_string(GetLastError());
        return false;
    }
    const bool works = Works(com, h, why);
    if (!CloseHandle(h)) {
        *why = "COM" + std::to_string(com) + ": CloseHandle failed";
        return false;
    }
    return works;
}

void ExpectWorks(int com, HANDLE h) {
    std::string why;
    EXPECT_TRUE(Works(com, h, &why)) << why;
}

void ExpectWorks(int com) {
    std::string why;
    EXPECT_TRUE(Works(com, &why)) << why;
}

// The GPS port starts its timing-pulse thread during its initialisation, and nothing ever stops
// it: the thread's handle, its interrupt event and its pulse event stay when a later step of the
// port's start fails.
constexpr std::size_t kPulseThreadHandles = 3;

bool PulseThreadRunning() {
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, u"CV_GPS_1HZ_SIGNAL");
    const bool existed = probe != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    if (probe != nullptr) CloseHandle(probe);
    return existed;
}

bool Listed(int com) {
    devmgr::ActivePort port;
    return DeviceManager::Instance().FindPort(PortName(com), &port);
}

// No active key is left that names the port's device key.
void ExpectNoActiveKey(int com) {
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active", 0, 0, &active) != static_cast<LONG>(ERROR_SUCCESS))
        return;
    const std::u16string device = u"Drivers\\BuiltIn\\COM" + std::u16string(1, static_cast<char16_t>(u'0' + com));
    for (DWORD i = 0;; ++i) {
        char16_t name[64];
        DWORD chars = 64;
        if (RegEnumKeyExW(active, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            static_cast<LONG>(ERROR_SUCCESS))
            break;
        auto key = host::RegGetString(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\" + std::u16string(name, chars), u"Key");
        EXPECT_NE(key, std::optional<std::u16string>(device)) << "a failed COM" << com << " left its active key";
    }
    RegCloseKey(active);
}

struct Window {
    int com;
    Counts calls;
};

class PhaseRun {
public:
    // Counting (target null): records every window's calls. Failing: the target point fails.
    PhaseRun(Phase phase, const Point* target) : phase_(phase), target_(target) {}

    void Run() {
        host::ClearRegistry();
        std::string error;
        ASSERT_TRUE(host::LoadRegFile(HandheldRegPath(), &error)) << error;
        hw_ = std::make_unique<sim::Handheld>();
        for (int com : {1, 3, 4, 5}) hw_->ConnectLoopback(com);
        const Holdings start = Held();

        if (phase_ == Phase::Boot) {
            for (int com = 1; com <= 5; ++com) {
                Step(com, [&] {
                    devmgr::ActivationResult result;
                    DeviceManager::Instance().Activate(u"Drivers\\BuiltIn\\COM" +
                                                           std::u16string(1, static_cast<char16_t>(u'0' + com)),
                                                       &result);
                    reason_ = result.reason;
                    return result.activated;
                });
            }
        } else {
            for (int com = 1; com <= 5; ++com) {
                devmgr::ActivationResult result;
                ASSERT_TRUE(DeviceManager::Instance().Activate(
                    u"Drivers\\BuiltIn\\COM" + std::u16string(1, static_cast<char16_t>(u'0' + com)), &result))
                    << "COM" << com << ": " << result.reason;
            }
            Settle();
        }
        if (phase_ == Phase::FirstOpen) {
            for (int com = 1; com <= 5; ++com) {
                HANDLE h = INVALID_HANDLE_VALUE;
                Step(com, [&] {
                    h = OpenPort(com);
                    return h != INVALID_HANDLE_VALUE;
                });
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            }
        }
        if (phase_ == Phase::Close) {
            for (int com = 1; com <= 5; ++com) {
                beforeOpen_ = Held();
                HANDLE h = OpenPort(com);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << "COM" << com << ": " << GetLastError();
                Step(com, [&] { return CloseHandle(h) == TRUE; });
            }
        }
        if (phase_ == Phase::SuspendResume) {
            HANDLE handles[6] = {};
            for (int com = 1; com <= 5; ++com) {
                handles[com] = OpenPort(com);
                ASSERT_NE(handles[com], INVALID_HANDLE_VALUE) << "COM" << com;
            }
            Step(0, [&] {
                DeviceManager::Instance().Suspend();
                DeviceManager::Instance().Resume();
                return true;
            });
            // The power manager takes each port down to D4 and back, through a handle of its own.
            for (int com = 1; com <= 5; ++com) {
                Step(com, [&] {
                    const int off = DeviceManager::Instance().RequestDevicePower(PortName(com), D4);
                    const int on = DeviceManager::Instance().RequestDevicePower(PortName(com), D0);
                    reason_ = "D4 request gave " + std::to_string(off) + ", D0 request " + std::to_string(on);
                    return off == D4 && on == D0;
                });
            }
            if (target_ != nullptr) {
                for (int com = 1; com <= 5; ++com) ExpectWorks(com, handles[com]);
            }
            for (int com = 1; com <= 5; ++com) CloseHandle(handles[com]);
        }

        if (target_ != nullptr) {
            for (int com = 1; com <= 5; ++com) {
                if (phase_ == Phase::Boot && com == target_->com && !targetSucceeded_) continue;
                if (com == target_->com && !absentValue_.empty()) {
                    // The port runs without one of its settings: it must open and close; whether
                    // data passes depends on what the setting placed.
                    std::string why;
                    const bool works = Works(com, &why);
                    EXPECT_TRUE(works || why.find("does not open") == std::string::npos) << why;
                    std::printf("ABSENT COM%d %s %s\n", com, absentValue_.c_str(),
                                works ? "works" : ("passes no data: " + why).c_str());
                    continue;
                }
                ExpectWorks(com);
            }
        }
        DeviceManager::Instance().DeactivateAll();
        Settle();
        // Everything the ports took is back, but for the timing-pulse thread, which runs on.
        const Holdings end = Held();
        Holdings expected = start;
        if (PulseThreadRunning()) {
            expected.handles += kPulseThreadHandles;
        } else if (phase_ == Phase::Boot && target_ != nullptr && target_->com == 2 &&
                   end.handles > start.handles && end.handles <= start.handles + 2) {
            // The thread ended in its set-up, which gives back nothing: its own handle stays, and
            // its interrupt event when a later step failed.
            std::printf("the timing-pulse thread ended in its set-up, keeping %zu handles\n",
                        end.handles - start.handles);
            expected.handles = end.handles;
        }
        EXPECT_EQ(ToString(end), ToString(expected)) << "the ports keep something after they are deactivated";
        hw_->Teardown();
    }

    const std::vector<Window>& Windows() const { return windows_; }

private:
    template <typename Fn>
    void Step(int com, Fn step) {
        const bool targeted = target_ != nullptr && target_->com == com;
        const Holdings before = Held();
        const Counts start = CallCounts();
        const Fault kind = kKinds[targeted ? target_->kind : 0];
        const unsigned failuresBefore = host::FailureCount(kind);
        if (targeted) host::FailNthCall(kind, target_->nth);
        SetLastError(ERROR_SUCCESS);
        const bool succeeded = step();
        const DWORD error = GetLastError();
        Settle();
        if (targeted) host::FailNthCall(kind, 0);
        const Counts end = CallCounts();
        Window window{com, {}};
        for (std::size_t k = 0; k < kKindCount; ++k) window.calls[k] = end[k] - start[k];
        windows_.push_back(window);
        if (!targeted) {
            ASSERT_TRUE(succeeded) << PhaseName(phase_) << " of COM" << com << " fails with no fault injected: "
                                   << error << " " << reason_;
            return;
        }
        ASSERT_EQ(host::FailureCount(kind), failuresBefore + 1) << "the point was not reached";
        targetSucceeded_ = succeeded;
        bool presentQuery = false;
        if (kind == Fault::RegistryQuery) {
            // A failed query reads as an absent value: only a present one changes the port's setting.
            const auto failed = host::InjectedQueryFailures();
            ASSERT_FALSE(failed.empty());
            std::printf("query of \"%s\" failed (%s)\n", host::Utf8(failed.back().name).c_str(),
                        failed.back().present ? "present" : "absent anyway");
            presentQuery = failed.back().present;
            if (presentQuery && succeeded) absentValue_ = host::Utf8(failed.back().name);
        }
        std::printf("%s COM%d: %s\n", PhaseName(phase_), com,
                    succeeded ? "succeeded (the point is optional)" : ("failed: error " + std::to_string(error) +
                                                                        (reason_.empty() ? "" : ", " + reason_))
                                                                           .c_str());
        switch (phase_) {
            case Phase::Boot:
                if (!succeeded) {
                    // COM_Init has no error codes: the device manager says why the port is not
                    // there, unless a "Dll" that reads as absent made the key no driver entry.
                    EXPECT_TRUE(!reason_.empty() || presentQuery) << "an activation that failed without a reason";
                    EXPECT_FALSE(Listed(com)) << "a port whose activation failed is listed";
                    EXPECT_EQ(OpenPort(com), INVALID_HANDLE_VALUE);
                    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
                    ExpectNoActiveKey(com);
                    const Holdings now = Held();
                    Holdings expected = before;
                    if (com == 2 && PulseThreadRunning()) expected.handles += kPulseThreadHandles;
                    EXPECT_EQ(ToString(now), ToString(expected)) << "a failed COM_Init keeps what it took";
                }
                break;
            case Phase::FirstOpen:
                if (!succeeded) {
                    EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS)) << "a failed open without an error code";
                    EXPECT_EQ(ToString(Held()), ToString(before)) << "a failed open keeps what it took";
                }
                break;
            case Phase::Close:
                EXPECT_TRUE(succeeded) << "CloseHandle failed: " << error;
                EXPECT_EQ(ToString(Held()), ToString(beforeOpen_)) << "open and close do not give everything back";
                break;
            case Phase::SuspendResume:
                EXPECT_EQ(ToString(Held()), ToString(before)) << "suspend and resume keep something";
                // A request that failed may leave the port in D4: a request without a fault brings it back.
                if (!succeeded && com != 0) {
                    EXPECT_EQ(DeviceManager::Instance().RequestDevicePower(PortName(com), D0), static_cast<int>(D0));
                }
                break;
        }
    }

    Phase phase_;
    const Point* target_;
    std::unique_ptr<sim::Handheld> hw_;
    std::vector<Window> windows_;
    std::string reason_;
    Holdings beforeOpen_{};
    bool targetSucceeded_ = false;
    std::string absentValue_;  // a present setting whose query failed, the port up without it
};

// ---- In the parent: counting, then one child per point ----

std::vector<std::string> ChildCommand() {
    std::vector<std::string> words;
    // A cross build runs the tests under an emulator, which has to start the child too.
    if (const char* emulator = std::getenv("TEVO_TEST_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string word; in >> word;) words.push_back(word);
    }
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return {};
    words.push_back(exe);
    words.push_back("--gtest_filter=FaultSweepChild.DISABLED_Run");
    words.push_back("--gtest_also_run_disabled_tests");
    return words;
}

struct Child {
    pid_t pid = 0;
    std::string log;
    std::chrono::steady_clock::time_point deadline;
    std::size_t index = 0;
};

Child Spawn(const std::string& order, const std::string& log, std::size_t index) {
    std::vector<std::string> words = ChildCommand();
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TEVO_FAULT_SWEEP=" + order);
    env.push_back("TEVO_FAULT_SWEEP_OUT=" + log + ".out");
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Child child;
    child.log = log;
    child.index = index;
    // Long enough for a run under ThreadSanitizer on a loaded two-core machine: only a hang takes it.
    child.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
    bool passed = false;
    std::string text;  // the child's output
};

// Runs every order in a child of its own, `parallel` at a time; outcomes in the same order.
std::vector<Outcome> RunChildren(const std::vector<std::string>& orders, unsigned parallel) {
    std::vector<Outcome> outcomes(orders.size());
    std::vector<Child> running;
    const std::string base = ::testing::TempDir() + "fault_sweep_" + std::to_string(getpid()) + "_";
    std::size_t next = 0;
    while (next < orders.size() || !running.empty()) {
        while (next < orders.size() && running.size() < parallel) {
            Child child = Spawn(orders[next], base + std::to_string(next) + ".log", next);
            if (child.pid == 0) {
                outcomes[next] = {false, "cannot start the child"};
            } else {
                running.push_back(child);
            }
            ++next;
        }
        // A child that ends is collected at once; one that outlives its deadline hangs.
        int status = 0;
        const pid_t done = waitpid(-1, &status, WNOHANG);
        for (auto it = running.begin(); it != running.end(); ++it) {
            const bool ended = done == it->pid;
            const bool hung = !ended && std::chrono::steady_clock::now() > it->deadline;
            if (!ended && !hung) continue;
            if (hung) {
                kill(it->pid, SIGKILL);
                waitpid(it->pid, &status, 0);
            }
            Outcome& outcome = outcomes[it->index];
            outcome.text = ReadFile(it->log) + ReadFile(it->log + ".out");
            outcome.passed = !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (hung) outcome.text += "\n(the run hung: killed after 5 minutes)";
            if (!WIFEXITED(status) && !hung) outcome.text += "\n(killed by signal " + std::to_string(WTERMSIG(status)) + ")";
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                outcome.text += "\n(exit status " + std::to_string(WEXITSTATUS(status)) + ")";
            std::remove(it->log.c_str());
            std::remove((it->log + ".out").c_str());
            running.erase(it);
            break;
        }
        if (done <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return outcomes;
}

unsigned Parallelism() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(6u, std::max(2u, cores / 2));
}

void Sweep(Phase phase) {
    ASSERT_FALSE(ChildCommand().empty());
    // Count.
    const auto counted = RunChildren({std::string("count:") + PhaseName(phase)}, 1);
    ASSERT_TRUE(counted[0].passed) << counted[0].text;
    std::vector<Point> points;
    std::map<int, unsigned> perPort;
    std::map<std::size_t, unsigned> perKind;
    {
        std::istringstream lines(counted[0].text);
        for (std::string line; std::getline(lines, line);) {
            int com = 0;
            std::size_t kind = 0;
            unsigned count = 0;
            if (std::sscanf(line.c_str(), "POINTS COM%d kind %zu calls %u", &com, &kind, &count) != 3) continue;
            ASSERT_LT(kind, kKindCount);
            for (unsigned n = 1; n <= count; ++n) points.push_back({com, kind, n});
            perPort[com] += count;
            perKind[kind] += count;
        }
    }
    ASSERT_FALSE(points.empty() && phase == Phase::Boot) << "counting found no point:\n" << counted[0].text;

    // Fail each point in turn.
    std::vector<std::string> orders;
    for (const Point& p : points)
        orders.push_back(std::string("fail:") + PhaseName(phase) + ":" + std::to_string(p.com) + ":" +
                        std::to_string(p.kind) + ":" + std::to_string(p.nth));
    const auto start = std::chrono::steady_clock::now();
    const auto outcomes = RunChildren(orders, Parallelism());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::ostringstream summary;
    summary << "fault sweep, " << PhaseName(phase) << ": " << points.size() << " points tried in " << seconds
            << " s (";
    for (const auto& [com, count] : perPort) summary << (com == 0 ? "handheld" : "COM" + std::to_string(com)) << " " << count << ", ";
    summary << "by kind:";
    for (const auto& [kind, count] : perKind) summary << " " << KindName(kKinds[kind]) << " " << count;
    summary << ")";
    std::printf("%s\n", summary.str().c_str());
    // How the targeted calls ended.
    unsigned optional = 0;
    std::map<std::string, unsigned> errors;
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::istringstream lines(outcomes[i].text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(std::string(PhaseName(phase)) + " COM", 0) != 0) continue;
            if (line.find("succeeded") != std::string::npos) ++optional;
            auto at = line.find("failed: error ");
            if (at != std::string::npos) ++errors[line.substr(at + 7)];
        }
    }
    std::printf("  %u succeeded where the point is optional; failed cleanly:", optional);
    for (const auto& [error, count] : errors) std::printf(" %u with %s;", count, error.c_str());
    std::printf("\n");
    // Queries of present settings that failed while the port still came up, on its default for
    // the setting: most work on it, some cannot (the setting says where the UART is).
    unsigned absent = 0;
    std::string silent;
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::istringstream lines(outcomes[i].text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("ABSENT ", 0) != 0) continue;
            ++absent;
            if (line.find(" works") == std::string::npos) silent += "\n  " + Describe(phase, points[i]) + ": " + line.substr(7);
        }
    }
    if (absent != 0)
        std::printf("  %u present settings read as absent with the port up on its default; passing no data then:%s\n",
                    absent, silent.empty() ? " none" : silent.c_str());
    std::size_t failures = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (outcomes[i].passed) continue;
        ++failures;
        // The first few in full; the rest by name.
        if (failures <= 5) {
            ADD_FAILURE() << Describe(phase, points[i]) << ":\n" << outcomes[i].text;
        } else {
            ADD_FAILURE() << Describe(phase, points[i]);
        }
    }
    EXPECT_EQ(failures, 0u) << "of " << points.size() << " points";
}

// ---- The tests ----

TEST(FaultSweep, Boot) { Sweep(Phase::Boot); }
TEST(FaultSweep, FirstOpen) { Sweep(Phase::FirstOpen); }
TEST(FaultSweep, SuspendResume) { Sweep(Phase::SuspendResume); }
TEST(FaultSweep, Close) { Sweep(Phase::Close); }

// One run of a phase in a child process: "count:PHASE" or "fail:PHASE:COM:KIND:NTH".
TEST(FaultSweepChild, DISABLED_Run) {
    const char* order = std::getenv("TEVO_FAULT_SWEEP");
    if (order == nullptr) GTEST_SKIP() << "started on its own";
    char mode[8] = {}, phaseName[24] = {};
    Point target;
    const int fields = std::sscanf(order, "%7[a-z]:%23[a-z-]:%d:%zu:%u", mode, phaseName, &target.com, &target.kind,
                                   &target.nth);
    Phase phase = Phase::Boot;
    bool known = false;
    for (Phase p : {Phase::Boot, Phase::FirstOpen, Phase::SuspendResume, Phase::Close}) {
        if (std::string(phaseName) == PhaseName(p)) {
            phase = p;
            known = true;
        }
    }
    ASSERT_TRUE(known) << order;
    const bool counting = std::string(mode) == "count";
    ASSERT_TRUE(counting ? fields >= 2 : fields == 5 && target.kind < kKindCount) << order;
    if (!counting) std::printf("failing %s\n", Describe(phase, target).c_str());

    PhaseRun run(phase, counting ? nullptr : &target);
    run.Run();
    if (counting) {
        std::ofstream out(std::getenv("TEVO_FAULT_SWEEP_OUT"));
        for (const Window& w : run.Windows())
            for (std::size_t k = 0; k < kKindCount; ++k)
                if (w.calls[k] != 0) out << "POINTS COM" << w.com << " kind " << k << " calls " << w.calls[k] << "\n";
    }
}

}  // namespace
}  // namespace devmgr_test
