// The device manager's side of the contract, seen from a stand-in driver module: what it loads,
// the calls each application function becomes, and that no call reaches a released handle.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "devmgr/comm_api.h"
#include "devmgr/device_manager.h"
#include "host/registry_access.h"
#include "host/strings_util.h"
#include "sim/sim_thread.h"
#include "tests/support/sim_async.h"
#include "tests/devmgr/probe_driver.h"

namespace {

using namespace std::chrono_literals;
using devmgr::DeviceManager;
using testsupport::Async;

constexpr char16_t kProbeKey[] = u"Drivers\\BuiltIn\\Probe7";

// Prefix and Index together give the port its name: "COM" with index 7 is opened as "COM7:".
void AddDriverKey(const std::u16string& key, const std::u16string& dll, DWORD index) {
    host::RegSetString(HKEY_LOCAL_MACHINE, key, u"Dll", dll);
    host::RegSetString(HKEY_LOCAL_MACHINE, key, u"Prefix", u"COM");
    host::RegSetDword(HKEY_LOCAL_MACHINE, key, u"Index", index);
}

// Activates two ports backed by the same probe module, so the calls of both land in one log, in
// the order they were made. Tests drive the application functions and then read that log. A
// contract violation recorded by the probe fails the test in TearDown, even when the test body
// does not look for it.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ClearRegistry();
        AddDriverKey(kProbeKey, u"Probe_Serial.dll", 7);
        AddDriverKey(u"Drivers\\BuiltIn\\Probe8", u"Probe_Serial.dll", 8);
        std::vector<devmgr::ActivationResult> results;
        std::string error;
        ASSERT_TRUE(DeviceManager::Instance().ActivateAll(&results, &error)) << error;
        ASSERT_EQ(results.size(), 2u);
        for (const auto& r : results) ASSERT_TRUE(r.activated) << r.reason;
        std::string path = DeviceManager::Instance().ModuleFolder() + "/libProbe_Serial.so";
        // RTLD_NOLOAD yields a handle only if the library is already resident. That guarantees the
        // State fetched below belongs to the instance the device manager calls, not to a second
        // copy with an empty log.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr) << "the probe module was not loaded from " << path;
        auto fn = reinterpret_cast<probe::StateFn>(dlsym(library, "ProbeState"));
        ASSERT_NE(fn, nullptr);
        state_ = fn();
        dlclose(library);  // drops only our reference
    }
    void TearDown() override {
        // Deactivation comes before the check so that violations raised by the final closes and
        // deinits are counted too.
        DeviceManager::Instance().DeactivateAll();
        // The pointer is still null when SetUp failed early. The streamed front() is evaluated
        // only when the expectation fails, so it is not called on an empty list.
        if (state_ != nullptr) { EXPECT_TRUE(state_->Violations().empty()) << state_->Violations().front(); }
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // open the test goes on with the invalid handle.
    HANDLE OpenPort(const char16_t* name = u"COM7:", DWORD access = GENERIC_READ | GENERIC_WRITE) {
        HANDLE h = CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return h;
    }
    // Filters a copy of the log taken under the probe's lock, so the result is a snapshot in call
    // order that later calls do not change. It mixes both ports; the context or active path tells
    // them apart.
    std::vector<probe::Call> CallsOf(const std::string& entry) {
        std::vector<probe::Call> out;
        for (const auto& c : state_->Calls())
            if (c.entry == entry) out.push_back(c);
        return out;
    }

    // Points into the probe module's own state, which the fixture does not own and must not
    // delete.
    probe::State* state_ = nullptr;
};

TEST_F(ProbeTest, ActivationCreatesActiveKeysAndPassesTheirPathToInit) {
    auto inits = CallsOf("COM_Init");
    ASSERT_EQ(inits.size(), 2u);
    // The activation order is not assumed: the Key value stored under each active path says which
    // port the call was for, and the expected name follows from it.
    for (const auto& init : inits) {
        auto key = host::RegGetString(HKEY_LOCAL_MACHINE, init.activePath, u"Key");
        ASSERT_TRUE(key.has_value()) << host::Utf8(init.activePath);
        auto name = host::RegGetString(HKEY_LOCAL_MACHINE, init.activePath, u"Name");
        ASSERT_TRUE(name.has_value());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(host::Utf8(init.activePath).rfind("Drivers\\Active\\", 0), 0u);
        EXPECT_EQ(*name, *key == kProbeKey ? u"COM7:" : u"COM8:");
    }
    EXPECT_NE(inits[0].activePath, inits[1].activePath);
    devmgr::ActivePort port;
    EXPECT_TRUE(DeviceManager::Instance().FindPort(u"com7:", &port)) << "port names are case-insensitive";
    EXPECT_EQ(port.deviceKeyPath, kProbeKey);
}

TEST_F(ProbeTest, DeactivateClosesFilesThenPreDeinitsEveryPortBeforeAnyDeinit) {
    HANDLE a = OpenPort(u"COM7:");
    // One handle per port, so the expected list needs two closes, and each port has something to
    // close before its deinit.
    HANDLE b = OpenPort(u"COM8:", 0);
    DeviceManager::Instance().DeactivateAll();
    // Only these three entry points are compared. COM_PreClose also appears in the log but is left
    // out, so this test says nothing about when it runs.
    std::vector<std::string> order;
    for (const auto& c : state_->Calls())
        if (c.entry == "COM_Close" || c.entry == "COM_PreDeinit" || c.entry == "COM_Deinit") order.push_back(c.entry);
    std::vector<std::string> expected = {"COM_Close", "COM_Close", "COM_PreDeinit", "COM_PreDeinit", "COM_Deinit",
                                         "COM_Deinit"};
    EXPECT_EQ(order, expected);
    // After deactivation the old handles must be dead, the active key removed and the port name no
    // longer openable.
    DWORD got = 0;
    char byte;
    EXPECT_FALSE(ReadFile(a, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(b)) << "the device manager already closed it";
    EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01"));
    EXPECT_TRUE(DeviceManager::Instance().Ports().empty());
    EXPECT_EQ(CreateFileW(u"COM7:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// Each application call, the control code it becomes and the buffer sizes the driver sees.
struct HelperCase {
    const char* name;
    // Runs the application function on an open handle; its result must be TRUE.
    std::function<BOOL(HANDLE)> call;
    DWORD code;
    DWORD inputLength;
    DWORD outputLength;
    std::vector<BYTE> input;  // checked when not empty
};

class ProbeHelperTest : public ProbeTest, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(ProbeHelperTest, MapsToItsControlCode) {
    HANDLE h = OpenPort();
    // The log is compared by growth, so control calls made while opening the port, if there were
    // any, would not count against the helper.
    size_t before = CallsOf("COM_IOControl").size();
    SetLastError(0);
    EXPECT_TRUE(GetParam().call(h));
    auto calls = CallsOf("COM_IOControl");
    ASSERT_EQ(calls.size(), before + 1) << "one control call per helper";
    // Exactly one entry was added, so the last one belongs to the helper under test.
    const auto& c = calls.back();
    EXPECT_EQ(c.code, GetParam().code) << std::hex << c.code;
    EXPECT_EQ(c.inputLength, GetParam().inputLength);
    EXPECT_EQ(c.outputLength, GetParam().outputLength);
    if (GetParam().outputLength != 0) { EXPECT_TRUE(c.bytesReturnedGiven) << "the driver refuses a missing count"; }
    // Rows with an empty input check only the length, as for the 28 bytes of SetCommState, whose
    // contents are not compared.
    if (!GetParam().input.empty()) { EXPECT_EQ(c.input, GetParam().input); }
    CloseHandle(h);
}

// These have static storage so that the captureless lambdas in the table can pass their addresses.
// Their contents are not checked.
DCB g_dcb{};
COMMTIMEOUTS g_timeouts{};
DWORD g_word = 0;
COMSTAT g_stat{};
COMMPROP g_prop{};

// Spells each word low byte first, as the driver sees it in memory: 4096 is 0x1000 and becomes 00
// 10 00 00, and 512 becomes 00 02 00 00, so SetupComm's input is those eight bytes in that order.
std::vector<BYTE> Bytes(std::initializer_list<DWORD> words) {
    std::vector<BYTE> out;
    for (DWORD w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(w >> (8 * i)));
    return out;
}

// The lengths are written as numbers instead of sizeof, so a change in a structure's layout shows
// up as a failure. ClearCommError fills two arguments but must still make a single call with a
// 16-byte output. The SETBREAK and CLRBREAK escapes share their codes with SetCommBreak and
// ClearCommBreak. WaitCommEvent returns at once here because holdCalls is off.
const HelperCase kHelpers[] = {
    {"SetCommState", [](HANDLE h) { return SetCommState(h, &g_dcb); }, IOCTL_SERIAL_SET_DCB, 28, 0, {}},
    {"GetCommState", [](HANDLE h) { return GetCommState(h, &g_dcb); }, IOCTL_SERIAL_GET_DCB, 0, 28, {}},
    {"SetCommTimeouts", [](HANDLE h) { return SetCommTimeouts(h, &g_timeouts); }, IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, {}},
    {"GetCommTimeouts", [](HANDLE h) { return GetCommTimeouts(h, &g_timeouts); }, IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, {}},
    {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_RXCHAR | EV_CTS); }, IOCTL_SERIAL_SET_WAIT_MASK, 4, 0,
     Bytes({EV_RXCHAR | EV_CTS})},
    {"GetCommMask", [](HANDLE h) { return GetCommMask(h, &g_word); }, IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, {}},
    {"WaitCommEvent", [](HANDLE h) { return WaitCommEvent(h, &g_word, nullptr); }, IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, {}},
    {"ClearCommError", [](HANDLE h) { return ClearCommError(h, &g_word, &g_stat); }, IOCTL_SERIAL_GET_COMMSTATUS, 0,
     16, {}},
    {"GetCommModemStatus", [](HANDLE h) { return GetCommModemStatus(h, &g_word); }, IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4,
     {}},
    {"GetCommProperties", [](HANDLE h) { return GetCommProperties(h, &g_prop); }, IOCTL_SERIAL_GET_PROPERTIES, 0, 64,
     {}},
    {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); }, IOCTL_SERIAL_PURGE, 4, 0,
     Bytes({PURGE_RXCLEAR | PURGE_TXABORT})},
    {"TransmitCommChar", [](HANDLE h) { return TransmitCommChar(h, 'Z'); }, IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, {'Z'}},
    {"SetupComm", [](HANDLE h) { return SetupComm(h, 4096, 512); }, IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0,
     Bytes({4096, 512})},
    {"SetCommBreak", [](HANDLE h) { return SetCommBreak(h); }, IOCTL_SERIAL_SET_BREAK_ON, 0, 0, {}},
    {"ClearCommBreak", [](HANDLE h) { return ClearCommBreak(h); }, IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, {}},
    {"EscapeSETXOFF", [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); }, IOCTL_SERIAL_SET_XOFF, 0, 0, {}},
    {"EscapeSETXON", [](HANDLE h) { return EscapeCommFunction(h, SETXON); }, IOCTL_SERIAL_SET_XON, 0, 0, {}},
    {"EscapeSETRTS", [](HANDLE h) { return EscapeCommFunction(h, SETRTS); }, IOCTL_SERIAL_SET_RTS, 0, 0, {}},
    {"EscapeCLRRTS", [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); }, IOCTL_SERIAL_CLR_RTS, 0, 0, {}},
    {"EscapeSETDTR", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }, IOCTL_SERIAL_SET_DTR, 0, 0, {}},
    {"EscapeCLRDTR", [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); }, IOCTL_SERIAL_CLR_DTR, 0, 0, {}},
    {"EscapeSETBREAK", [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); }, IOCTL_SERIAL_SET_BREAK_ON, 0, 0, {}},
    {"EscapeCLRBREAK", [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }, IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, {}},
    {"EscapeSETIR", [](HANDLE h) { return EscapeCommFunction(h, SETIR); }, IOCTL_SERIAL_ENABLE_IR, 0, 0, {}},
    {"EscapeCLRIR", [](HANDLE h) { return EscapeCommFunction(h, CLRIR); }, IOCTL_SERIAL_DISABLE_IR, 0, 0, {}},
    {"DeviceIoControl",
     [](HANDLE h) {
         // A caller's own control code must reach the driver unchanged, with both buffer lengths
         // and the input bytes intact.
         DWORD in = 0x12345678, out = 0, returned = 0;
         return DeviceIoControl(h, 0x00320ABC, &in, 4, &out, 4, &returned, nullptr);
     },
     0x00320ABC, 4, 4, Bytes({0x12345678})},
};

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and requires them to be unique.
INSTANTIATE_TEST_SUITE_P(Helpers, ProbeHelperTest, ::testing::ValuesIn(kHelpers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeTest, EscapeCommFunctionRefusesAnUnknownFunction) {
    HANDLE h = OpenPort();
    // An unchanged count after the call shows that the function was refused before the driver was
    // involved.
    size_t before = CallsOf("COM_IOControl").size();
    EXPECT_FALSE(EscapeCommFunction(h, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CallsOf("COM_IOControl").size(), before);
    CloseHandle(h);
}

TEST_F(ProbeTest, OpenPassesTheAccessMaskAndCloseRunsPreCloseThenClose) {
    HANDLE h = OpenPort(u"COM8:", GENERIC_READ);
    auto opens = CallsOf("COM_Open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].access, static_cast<DWORD>(GENERIC_READ));
    EXPECT_TRUE(CloseHandle(h));
    // Collects whatever carries this handle's context, so an unexpected control call between open
    // and close would fail the comparison as well.
    std::vector<std::string> order;
    for (const auto& c : state_->Calls())
        if (c.context == opens[0].context) order.push_back(c.entry);
    EXPECT_EQ(order, (std::vector<std::string>{"COM_Open", "COM_PreClose", "COM_Close"}));
}

// CloseHandle while another thread is inside the driver on the same handle: the blocked call is
// woken by the pre-close and has left the driver before COM_Close runs.
struct BlockedCase {
    const char* name;
    std::function<BOOL(HANDLE)> call;
};

class ProbeCloseWhileBlockedTest : public ProbeTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(ProbeCloseWhileBlockedTest, CloseWaitsForTheCallToLeave) {
    HANDLE h = OpenPort();
    {
        // The flag is set after the open and before the thread starts, under the mutex that
        // HoldUntilPreClosed holds when it reads it.
        std::lock_guard lock(state_->mutex);
        state_->holdCalls = true;
    }
    auto blocked = Async("blocked call", [&] { return GetParam().call(h); });
    // Waiting for blocked to reach 1 proves that the call is held in the driver. Without it
    // CloseHandle could win the race, and the call would be refused without testing anything.
    ASSERT_TRUE(state_->WaitUntil([&] { return state_->blocked == 1; }));
    // The held call saw a count of 0, so the pre-close raises it to 1 and frees the call. Leave
    // then brings inside back to 0, and only after that may COM_Close run without being recorded
    // as a violation.
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    // The result is deliberately not checked: the test is about the call returning, not about what
    // it reports.
    blocked.get();
    EXPECT_TRUE(state_->Violations().empty()) << state_->Violations().front();
    ASSERT_EQ(CallsOf("COM_Close").size(), 1u);
    // Calls after the close never reach the driver.
    size_t calls = state_->Calls().size();
    // The same function on the closed handle must fail with an invalid-handle error and leave the
    // log length unchanged.
    EXPECT_FALSE(GetParam().call(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(state_->Calls().size(), calls);
}

// Shared by several threads in the race test; the probe neither reads nor writes the data buffer
// of a read or write.
char g_buffer[16];

// These are the application functions whose entry points pass through HoldUntilPreClosed in the
// probe.
const BlockedCase kBlocked[] = {
    {"ReadFile", [](HANDLE h) { DWORD n; return ReadFile(h, g_buffer, sizeof(g_buffer), &n, nullptr); }},
    {"WriteFile", [](HANDLE h) { DWORD n; return WriteFile(h, g_buffer, sizeof(g_buffer), &n, nullptr); }},
    {"WaitCommEvent", [](HANDLE h) { DWORD m; return WaitCommEvent(h, &m, nullptr); }},
};

// The pre-close lands while the caller is between the device manager and the driver: the call
// then blocks inside, and only a further pre-close frees it.
TEST_P(ProbeCloseWhileBlockedTest, ACallThatEntersAfterThePreCloseIsWokenToo) {
    HANDLE h = OpenPort();
    {
        std::lock_guard lock(state_->mutex);
        state_->holdCalls = true;
        // With both flags set, the call waits for one pre-close before it takes its snapshot, and
        // then needs another one to get out.
        state_->lateEntry = true;
    }
    auto blocked = Async("blocked call", [&] { return GetParam().call(h); });
    // Inside the driver's entry point, not yet holding.
    ASSERT_TRUE(state_->WaitUntil([&] {
        // The blocked counter is no use here, since it rises only after the first pre-close, which
        // has not happened yet. The predicate runs with the mutex held, so it reads opens
        // directly; Calls() would try to lock the mutex again.
        for (const auto& open : state_->opens)
            if (open->inside == 1) return true;
        return false;
    }));
    // The close runs on a thread of its own so that the test can put a limit on it. The first
    // pre-close makes the count 1, the call then sees 1 and blocks, and CloseHandle must pre-close
    // again to raise it to 2. If more than one pre-close lands before the snapshot, the number
    // needed is higher, so a fixed number of repeats would not do.
    auto closed = Async("closer", [&] { return CloseHandle(h); });
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "CloseHandle hangs on a call that missed the pre-close";
    EXPECT_TRUE(closed.get());
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(state_->Violations().empty()) << state_->Violations().front();
}

INSTANTIATE_TEST_SUITE_P(Calls, ProbeCloseWhileBlockedTest, ::testing::ValuesIn(kBlocked),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeTest, ManyThreadsRacingCloseNeverReachAReleasedHandle) {
    // Each round races on a fresh handle, which gives the close twenty chances to land at a
    // different point among the calls.
    for (int round = 0; round < 20; ++round) {
        HANDLE h = OpenPort();
        std::atomic<bool> go{false};
        std::vector<sim::Thread> threads;
        // Threads 0 and 2 read while 1 and 3 ask for the modem status, so a round makes up to 200
        // calls through two different entry points.
        for (int t = 0; t < 4; ++t) {
            // The spin lasts only until the main thread, which never waits meanwhile, sets go.
            threads.emplace_back("racer", [&, t] {
                while (!go) std::this_thread::yield();
                // Return values are ignored because a call may rightly succeed before the close or
                // fail after it. What matters is that the probe records no violation.
                for (int i = 0; i < 50; ++i) {
                    DWORD n = 0;
                    if (t % 2 == 0)
                        ReadFile(h, g_buffer, 1, &n, nullptr);
                    else
                        GetCommModemStatus(h, &n);
                }
            });
        }
        go = true;
        EXPECT_TRUE(CloseHandle(h));
        // The threads hold references to this round's handle and flag, so they must finish before
        // those go out of scope.
        for (auto& t : threads) t.join();
    }
    EXPECT_TRUE(state_->Violations().empty()) << state_->Violations().front();
}

TEST_F(ProbeTest, ProcessExitNotifiesOnlyThatProcessesHandles) {
    // A handle belongs to the process that is current when it is opened. COM8: is opened by both
    // 41 and 42, so the test can tell a choice made by handle from one made by port.
    DeviceManager::SetCurrentProcess(41);
    HANDLE mine = OpenPort(u"COM7:");
    HANDLE mineToo = OpenPort(u"COM8:", 0);
    DeviceManager::SetCurrentProcess(42);
    HANDLE other = OpenPort(u"COM8:", 0);
    DeviceManager::SetCurrentProcess(0);
    auto opens = CallsOf("COM_Open");
    ASSERT_EQ(opens.size(), 3u);

    DeviceManager::Instance().NotifyProcessExit(41);
    std::vector<DWORD_PTR> notified;
    for (const auto& c : CallsOf("COM_IOControl")) {
        if (c.code != IOCTL_PSL_NOTIFY) continue;
        notified.push_back(c.context);
        // The length is asserted first so that the copy below cannot read past the recorded input.
        ASSERT_EQ(c.inputLength, sizeof(DEVICE_PSL_NOTIFY));
        DEVICE_PSL_NOTIFY notify;
        // Copying out of the byte vector avoids reading a structure through a pointer to bytes.
        std::memcpy(&notify, c.input.data(), sizeof(notify));
        EXPECT_EQ(notify.dwSize, sizeof(DEVICE_PSL_NOTIFY));
        EXPECT_EQ(notify.dwFlags, DLL_PROCESS_EXITING);
    }
    // Both lists are sorted because the order of notification is not part of what is tested. The
    // first two opens in the log are those of process 41.
    std::sort(notified.begin(), notified.end());
    std::vector<DWORD_PTR> expected = {opens[0].context, opens[1].context};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notified, expected);
    // The notification does not close the handles, so the test still closes them itself.
    CloseHandle(mine);
    CloseHandle(mineToo);
    CloseHandle(other);
}

TEST_F(ProbeTest, SuspendAndResumeReachEveryPort) {
    DeviceManager::Instance().Suspend();
    DeviceManager::Instance().Resume();
    std::vector<std::string> order;
    // With two ports, both must be powered down before either is powered up. Contexts are not
    // compared, so the order of the ports within each pair is left open.
    for (const auto& c : state_->Calls())
        if (c.entry == "COM_PowerDown" || c.entry == "COM_PowerUp") order.push_back(c.entry);
    EXPECT_EQ(order, (std::vector<std::string>{"COM_PowerDown", "COM_PowerDown", "COM_PowerUp", "COM_PowerUp"}));
}

TEST_F(ProbeTest, PowerRequestIsABusNamespaceOpenCapabilitiesThenSet) {
    HANDLE data = OpenPort(u"COM7:");  // a data handle does not stand in the way
    int reached = DeviceManager::Instance().RequestDevicePower(u"COM7:", D3);
    // The probe notes the requested state and then clears the buffer, so the caller gets 0 back
    // even though D3 was asked for.
    EXPECT_EQ(reached, 0) << "the probe answers with a zeroed output buffer";
    std::vector<probe::Call> sequence;
    // Zero means that the bus open has not been seen yet, which skips the data handle's earlier
    // calls. The context is set before the second condition is tested, so the open itself becomes
    // the first of the five entries.
    DWORD_PTR busHandle = 0;
    for (const auto& c : state_->Calls()) {
        if (c.entry == "COM_Open" && (c.access & DEVACCESS_BUSNAMESPACE)) busHandle = c.context;
        if (busHandle != 0 && c.context == busHandle) sequence.push_back(c);
    }
    ASSERT_EQ(sequence.size(), 5u);
    EXPECT_EQ(sequence[0].entry, "COM_Open");
    EXPECT_EQ(sequence[1].code, IOCTL_POWER_CAPABILITIES);
    EXPECT_EQ(sequence[1].outputLength, sizeof(POWER_CAPABILITIES));
    EXPECT_EQ(sequence[2].code, IOCTL_POWER_SET);
    EXPECT_EQ(sequence[2].outputLength, sizeof(DWORD));
    EXPECT_EQ(sequence[3].entry, "COM_PreClose");
    EXPECT_EQ(sequence[4].entry, "COM_Close");
    EXPECT_EQ(state_->reachedPowerState, static_cast<DWORD>(D3)) << "the state travels in the output buffer";
    CloseHandle(data);
}

TEST_F(ProbeTest, OverlappedCallsAreRefusedWithoutReachingTheDriver) {
    HANDLE h = OpenPort();
    size_t calls = state_->Calls().size();
    // Here the pointer only has to be non-null to mark the call as overlapped; the buffer holds no
    // real OVERLAPPED.
    auto* overlapped = reinterpret_cast<LPOVERLAPPED>(g_buffer);
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, g_buffer, 1, &n, overlapped));
    // Read straight after the first refusal, before the next call can change the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(WriteFile(h, g_buffer, 1, &n, overlapped));
    EXPECT_FALSE(WaitCommEvent(h, &n, overlapped));
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, &g_dcb, 28, &n, overlapped));
    // Compares the length of the whole log, so a call to any logged entry point would be noticed,
    // not just the ones these functions map to.
    EXPECT_EQ(state_->Calls().size(), calls);
    CloseHandle(h);
}

}  // namespace
