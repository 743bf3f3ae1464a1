// COM_Init, COM_Deinit, COM_PreDeinit, the power entry points, COM_Seek and the module entry.
#include <atomic>
#include <future>

#include "host/notifications.h"
#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

using Lifecycle = PortManagerTest;

// The expected divisors when the device key overrides none. In each pair rate times divisor is
// 921600, for example 9600 * 96 and 115200 * 8. The order matters, since the tests compare entry
// by entry: index 19 is 115200 and index 20 is 230400.
constexpr BaudDivisor kDefaultDivisors[BAUD_DIVISOR_COUNT] = {
    {50, 18432}, {75, 12288}, {150, 6144},  {300, 3072},   {600, 1536},   {1200, 768},
    {1800, 512}, {2400, 384}, {3600, 256},  {4800, 192},   {7200, 128},   {9600, 96},
    {12800, 72}, {14400, 64}, {19200, 48},  {23040, 40},   {28800, 32},   {38400, 24},
    {57600, 16}, {115200, 8}, {230400, 4},  {921600, 1},
};

TEST_F(Lifecycle, DefaultsWithOnlyTheDeviceArrayIndex) {
    Init();
    PortDevice* p = port();
    EXPECT_EQ(p->transAlwaysOn, 0u);
    EXPECT_EQ(p->dtrAuto, 1u);
    EXPECT_EQ(p->linkRi, 0u);
    // MAXDWORD stands for a port whose key has no Index value, which keeps it apart from a real
    // index of 0.
    EXPECT_EQ(p->portIndex, MAXDWORD);
    EXPECT_EQ(p->enabled, 1u);
    EXPECT_EQ(p->rtsIdleAssert, 1u);
    for (DWORD i = 0; i < BAUD_DIVISOR_COUNT; ++i) {
        EXPECT_EQ(p->baudDivisors[i].baudRate, kDefaultDivisors[i].baudRate) << i;
        EXPECT_EQ(p->baudDivisors[i].divisor, kDefaultDivisors[i].divisor) << i;
    }
    EXPECT_EQ(p->timeouts.ReadIntervalTimeout, 250u);
    EXPECT_EQ(p->timeouts.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(p->timeouts.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(p->timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(p->timeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_EQ(p->openCount, 0u);
    EXPECT_EQ(p->stateFlags, 0u);
    // Without RxBufferSize the ring still gets its minimum of 2048 bytes.
    EXPECT_EQ(p->rxSize, 2048u);
    EXPECT_EQ(p->rxRead, 0u);
    EXPECT_EQ(p->rxWrite, 0u);
    EXPECT_EQ(p->dataHandle, nullptr);

    // The hardware object went to the port class with the index moved out of it.
    ASSERT_NE(hw(), nullptr);
    EXPECT_EQ(hw()->CreatedIndex(), 7u);
    EXPECT_EQ(p->hardwareObject->deviceArrayIndex, 0u);
    EXPECT_EQ(p->hardwareObject->ops, &g_hardwareOps);
    EXPECT_EQ(p->hardwareContext, static_cast<void*>(hw()));

    // Port set-up, interrupts started, RTS high and DTR low, in that order.
    const auto calls = hw()->Calls();
    std::vector<PortCall> tail;
    // The scan starts at PostInit, so line changes made earlier, while the port was being
    // initialised, do not count. If PostInit was never logged, the negative index becomes a huge
    // unsigned one, the loop does not run, and the empty tail fails the comparison.
    for (std::size_t i = static_cast<std::size_t>(hw()->log()->IndexOf("PostInit")); i < calls.size(); ++i) {
        // Other calls between these three are ignored; just their relative order is fixed.
        if (calls[i].op == "PostInit" || calls[i].op == "SetRts" || calls[i].op == "SetDtr") tail.push_back(calls[i]);
    }
    const std::vector<PortCall> expected = {{"PostInit"}, {"SetRts", TRUE}, {"SetDtr", FALSE}};
    EXPECT_EQ(tail, expected);
    EXPECT_LT(hw()->log()->IndexOf("Init"), hw()->log()->IndexOf("PostInit"));
    EXPECT_TRUE(hw()->Rts());
    EXPECT_FALSE(hw()->Dtr());
}

// The member pointer names the PortDevice field that a registry value should reach, so one loop
// can check settings that live in different fields.
struct SettingCase {
    const char16_t* name;
    DWORD value;
    DWORD PortDevice::*field;
    DWORD expected;
};

TEST_F(Lifecycle, DeviceKeyOverridesEachSetting) {
    // Each value differs from the default checked above, for example DtrAuto 0 against 1 and Index
    // 3 against MAXDWORD, so a setting that is never read fails its row.
    const SettingCase cases[] = {
        {u"TransAlwaysOn", 1, &PortDevice::transAlwaysOn, 1}, {u"DtrAuto", 0, &PortDevice::dtrAuto, 0},
        {u"LinkRI", 1, &PortDevice::linkRi, 1},               {u"Index", 3, &PortDevice::portIndex, 3},
        {u"Enable", 0, &PortDevice::enabled, 0},              {u"RTSIdleAssert", 0, &PortDevice::rtsIdleAssert, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        // Clearing the registry removes the previous row's value, but also what Init cannot do
        // without, so the active key and the device index are written again before each run.
        host::ClearRegistry();
        WriteActiveKey();
        WriteDeviceDword(u"DeviceArrayIndex", 7);
        WriteDeviceDword(c.name, c.value);
        Init();
        EXPECT_EQ(port()->*(c.field), c.expected);
        Deinit();
    }
}

TEST_F(Lifecycle, SettingsAreReadAsFourBytesWhateverTheirType) {
    // A 4-byte binary value counts; an 8-byte one leaves the default.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, kDevicePath, u"DtrAuto", REG_BINARY, {0, 0, 0, 0});
    // If the eight bytes were cut to four they would read as 1. The default of 0 shows that a
    // value of the wrong size is rejected as a whole.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, kDevicePath, u"LinkRI", REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0});
    // These four bytes are the UTF-16 text "5" with its terminator. Read as a DWORD they give the
    // character code 53, not the number 5: the type is ignored and no text is parsed.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, kDevicePath, u"Index", REG_SZ, {u'5', 0, 0, 0});
    Init();
    EXPECT_EQ(port()->dtrAuto, 0u);
    EXPECT_EQ(port()->linkRi, 0u);
    EXPECT_EQ(port()->portIndex, static_cast<DWORD>(u'5'));
}

// An override is a value named after the decimal baud rate, and it replaces the divisor of the
// matching entry.
TEST_F(Lifecycle, PerRateDivisorOverrides) {
    WriteDeviceDword(u"9600", 100);
    WriteDeviceDword(u"921600", 3);
    WriteDeviceDword(u"460800", 5);  // no such entry: no effect
    Init();
    for (DWORD i = 0; i < BAUD_DIVISOR_COUNT; ++i) {
        const DWORD rate = port()->baudDivisors[i].baudRate;
        DWORD expected = kDefaultDivisors[i].divisor;
        if (rate == 9600) expected = 100;
        if (rate == 921600) expected = 3;
        // The rate column must stay as it is, because it is the key by which an override finds its
        // entry.
        EXPECT_EQ(port()->baudDivisors[i].baudRate, kDefaultDivisors[i].baudRate);
        EXPECT_EQ(port()->baudDivisors[i].divisor, expected) << rate;
    }
}

TEST_F(Lifecycle, DivisorOverridesFromRegText) {
    std::string error;
    // The same overrides, this time arriving through registry text, where the dword digits are
    // hexadecimal. The loader's message is printed if the text does not parse, so a bad test input
    // is not mistaken for a wrong divisor.
    ASSERT_TRUE(host::LoadRegText("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\TestSerial]\n"
                                  "\"DeviceArrayIndex\"=dword:00000007\n"
                                  "\"115200\"=dword:00000009\n"
                                  "\"50\"=dword:00000001\n",
                                  "divisors.reg", &error))
        << error;
    Init();
    EXPECT_EQ(port()->baudDivisors[0].divisor, 1u);
    EXPECT_EQ(port()->baudDivisors[19].baudRate, 115200u);
    EXPECT_EQ(port()->baudDivisors[19].divisor, 9u);
    // The entry after 115200 keeps its default of 4, so the override did not spill into its
    // neighbour.
    EXPECT_EQ(port()->baudDivisors[20].divisor, 4u);
}

// How the "Cnct" value is set up. Absent creates the key without the value, so the query fails;
// NoKey leaves the key out, so opening it fails. Text and Raw both store a string, but Raw gives
// its exact bytes.
enum class Cnct { Absent, NoKey, Text, Raw };
// One row of the connection check. The text is used by the Text kind and the raw bytes by the Raw
// kind; the other member stays empty.
struct CnctCase {
    const char* label;
    DWORD index;
    bool transAlwaysOnSet;  // "TransAlwaysOn" = 0 written explicitly
    Cnct kind;
    std::u16string text;
    std::vector<BYTE> raw;
    DWORD expected;
};

// Writes the low byte of each character first and adds no terminator, so a caller can build a
// stored string that ends without one.
std::vector<BYTE> Utf16Bytes(const std::u16string& text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// The setting turns on by itself when the port index is 1, "Cnct" can be read, and its text does
// not contain "USB" in capitals. An unreadable value counts against it, while an empty or very
// short one counts for it.
TEST_F(Lifecycle, ConnectionCheck) {
    // Thirty characters of two bytes fill the 60-byte buffer exactly. The second string, 27 + 3
    // characters, puts "USB" at the last position where it can fit, which a search that stopped
    // one place early would miss.
    const std::u16string thirtyX(30, u'X');
    const std::u16string usbAtTheEnd = std::u16string(27, u'X') + u"USB";
    // The edge rows guard the search bounds. "US" is shorter than the word sought, so a length
    // minus three must not wrap around. Forty characters need more than 60 bytes, so the read
    // fails and the setting stays 0. "USB" behind an embedded terminator is not part of the text
    // and must not be found.
    const CnctCase cases[] = {
        {"USB", 1, false, Cnct::Text, u"USB", {}, 0},
        {"USB inside", 1, false, Cnct::Text, u"ActiveSync over USB cable", {}, 0},
        {"serial", 1, false, Cnct::Text, u"Serial 115200", {}, 1},
        {"lower case usb", 1, false, Cnct::Text, u"usb", {}, 1},
        {"shorter than three", 1, false, Cnct::Text, u"US", {}, 1},
        {"empty", 1, false, Cnct::Text, u"", {}, 1},
        {"explicit TransAlwaysOn 0", 1, true, Cnct::Text, u"Serial", {}, 1},
        {"no value", 1, false, Cnct::Absent, u"", {}, 0},
        {"no key", 1, false, Cnct::NoKey, u"", {}, 0},
        {"does not fit", 1, false, Cnct::Text, std::u16string(40, u'A'), {}, 0},
        {"index 2", 2, false, Cnct::Text, u"Serial", {}, 0},
        {"index absent", MAXDWORD, false, Cnct::Text, u"Serial", {}, 0},
        // 60 bytes without a terminator: the search stays inside them.
        {"full buffer, no terminator", 1, false, Cnct::Raw, u"", Utf16Bytes(thirtyX), 1},
        {"USB in the last three characters", 1, false, Cnct::Raw, u"", Utf16Bytes(usbAtTheEnd), 0},
        {"USB after a terminator", 1, false, Cnct::Raw, u"", Utf16Bytes(std::u16string(u"AB") + u'\0' + u"USB"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host::ClearRegistry();
        WriteActiveKey();
        WriteDeviceDword(u"DeviceArrayIndex", 7);
        // MAXDWORD in a row means that no Index is written, which leaves the port with that same
        // value as its default.
        if (c.index != MAXDWORD) WriteDeviceDword(u"Index", c.index);
        if (c.transAlwaysOnSet) WriteDeviceDword(u"TransAlwaysOn", 0);
        switch (c.kind) {
        case Cnct::Absent:
            // An unrelated value brings the key into existence, so the check gets past opening it
            // and fails at the query for "Cnct".
            host::RegSetDword(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Other", 1);
            break;
        case Cnct::NoKey:
            break;
        case Cnct::Text:
            host::RegSetString(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct", c.text);
            break;
        case Cnct::Raw:
            host::RegSetRaw(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct", REG_SZ, c.raw);
            break;
        }
        Init();
        EXPECT_EQ(port()->transAlwaysOn, c.expected);
        Deinit();
    }
}

// With the same index and text, a port without this setting ends up at 0, as the "USB" row above
// shows. A value of 1 in the device key must not be taken back by the connection check.
TEST_F(Lifecycle, TransAlwaysOnSetSkipsTheConnectionCheck) {
    WriteDeviceDword(u"Index", 1);
    WriteDeviceDword(u"TransAlwaysOn", 1);
    host::RegSetString(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct", u"USB");
    Init();
    EXPECT_EQ(port()->transAlwaysOn, 1u);
}

TEST_F(Lifecycle, RtsIdleAssertChoosesTheRtsLevel) {
    struct Case {
        bool present;
        DWORD value;
        bool rtsHigh;
    } cases[] = {{false, 0, true}, {true, 0, false}, {true, 1, true}, {true, 7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.present ? std::to_string(c.value) : "absent");
        host::ClearRegistry();
        WriteActiveKey();
        WriteDeviceDword(u"DeviceArrayIndex", 7);
        if (c.present) WriteDeviceDword(u"RTSIdleAssert", c.value);
        Init();
        EXPECT_EQ(hw()->Rts(), c.rtsHigh);
        EXPECT_FALSE(hw()->Dtr());
        // One call exactly, so a low idle level is set directly and RTS does not pulse high on the
        // way.
        EXPECT_EQ(hw()->Count("SetRts"), 1u);
        Deinit();
    }
}

// The ring is twice RxBufferSize but at least 2048 bytes. A size of 1025 gives 2050, just past the
// limit, while 1 would give 2 and is raised to 2048.
TEST_F(Lifecycle, RingSizing) {
    struct Case {
        bool present;
        DWORD bufferSize;
        DWORD ring;
    } cases[] = {{false, 0, 2048}, {true, 0, 2048}, {true, 1, 2048}, {true, 1024, 2048},
                 {true, 1025, 2050}, {true, 4096, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufferSize);
        host::ClearRegistry();
        WriteActiveKey();
        WriteDeviceDword(u"DeviceArrayIndex", 7);
        if (c.present) WriteDeviceDword(u"RxBufferSize", c.bufferSize);
        Init();
        EXPECT_EQ(port()->rxSize, c.ring);
        ASSERT_NE(port()->rxBuffer, nullptr);
        // The whole ring is usable storage, zero-filled.
        EXPECT_EQ(std::count(port()->rxBuffer, port()->rxBuffer + port()->rxSize, 0),
                  static_cast<std::ptrdiff_t>(c.ring));
        Deinit();
    }
}

// Each failing call is made with different things in the registry, and the counts are compared
// once at the end, so a leak in any of these paths shows.
TEST_F(Lifecycle, InitFailsWithoutPathKeyOrIndex) {
    const auto allocations = host::LiveAllocations();
    const auto handles = host::LiveHandles();
    EXPECT_EQ(COM_Init(nullptr, nullptr), 0u);
    EXPECT_EQ(COM_Init(u"Drivers\\Active\\99", nullptr), 0u);  // no active key
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevicePath, u"DeviceArrayIndex", 0);
    // Replaces the DWORD written just before. Five bytes do not fit the four-byte read, so the
    // index counts as unreadable even though the value exists.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, kDevicePath, u"DeviceArrayIndex", REG_BINARY, {1, 2, 3, 4, 5});
    EXPECT_EQ(COM_Init(kActivePath, nullptr), 0u);  // index unreadable (too long)
    host::RegDeleteTree(HKEY_LOCAL_MACHINE, kDevicePath);
    // Writing some other value brings the deleted device key back, so this time the key opens and
    // just the index is missing.
    WriteDeviceDword(u"Other", 1);
    EXPECT_EQ(COM_Init(kActivePath, nullptr), 0u);  // index missing
    // No port object is left, and the open key count below shows that the early returns also close
    // the registry keys they had opened.
    EXPECT_EQ(TestPort::Last(), nullptr);
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), handles);
    EXPECT_EQ(host::OpenRegistryKeyCount(), 0u);
}

TEST_F(Lifecycle, PortInitFailureFreesEverything) {
    const auto allocations = host::LiveAllocations();
    const auto handles = host::LiveHandles();
    // The port object is built but refuses to initialise, which takes COM_Init through its
    // clean-up after the port and its hardware object have been created.
    testsupport::SetPortSetup([](TestPort& port) { port.initResult = FALSE; });
    EXPECT_EQ(COM_Init(kActivePath, nullptr), 0u);
    EXPECT_EQ(TestPort::Last(), nullptr);
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), handles);
    EXPECT_EQ(host::OpenRegistryKeyCount(), 0u);
}

// Every failure of a platform call during COM_Init either fails it with nothing left allocated, or
// is absorbed and the port is complete; in both cases everything balances after COM_Deinit.
TEST_F(Lifecycle, EveryInjectedFailureLeavesNothingBehind) {
    // Index 1 together with a "Cnct" text leads COM_Init into the connection check, so the
    // registry calls made there also get their turn to fail.
    WriteDeviceDword(u"Index", 1);
    WriteDeviceDword(u"RxBufferSize", 4096);
    host::RegSetString(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct", u"Serial");
    // Warm up the host's own lazily created state.
    DWORD_PTR warm = COM_Init(kActivePath, nullptr);
    ASSERT_NE(warm, 0u);
    COM_Deinit(warm);

    // A kind marked true must make COM_Init fail for at least one position, not for every one: a
    // failed query of an optional setting just leaves its default. Failures of thread creation and
    // bus access may be absorbed.
    const struct {
        host::Fault fault;
        const char* name;
        bool mustFailInit;
        unsigned atLeastCalls;  // calls of the kind one COM_Init makes, at least
    } kinds[] = {
        // the port record, the hardware object, the port object, its notifier, the ring
        {host::Fault::Allocation, "allocation", true, 5},
        // the port manager's two events and the notifier's wake event
        {host::Fault::EventCreation, "event creation", true, 3},
        {host::Fault::RegistryOpen, "registry open", true, 3},
        // the port manager's 31 settings and "Cnct"
        {host::Fault::RegistryQuery, "registry query", true, 32},
        {host::Fault::ThreadCreation, "thread creation", false, 1},
        {host::Fault::PowerServiceCreate, "power service", true, 1},
        {host::Fault::BusAccessOpen, "bus access", false, 1},
    };
    for (const auto& kind : kinds) {
        bool sawFailure = false;
        unsigned calls = 0;
        // Each round fails the n-th call of the kind. If COM_Init makes five, rounds 1 to 5 inject
        // a failure and round 6 finds nothing to fail, which ends the loop with calls at 5. The
        // limit of 200 keeps a miscount from looping on and on.
        for (unsigned n = 1; n < 200; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " #" + std::to_string(n));
            host::ResetFaults();
            const auto allocations = host::LiveAllocations();
            const auto handles = host::LiveHandles();
            host::FailNthCall(kind.fault, n);
            DWORD_PTR device = COM_Init(kActivePath, nullptr);
            // Read before the faults are reset, and the reset comes before COM_Deinit, so a fault
            // that is still armed cannot strike during the teardown.
            const bool injected = host::FailureCount(kind.fault) != 0;
            host::ResetFaults();
            if (device == 0) {
                sawFailure = true;
                // COM_Init may return 0 only if a failure was really injected; a failure in the
                // final, undisturbed round would be a genuine error.
                EXPECT_TRUE(injected);
                EXPECT_EQ(TestPort::Last(), nullptr);
            } else {
                PortDevice* p = reinterpret_cast<PortDevice*>(device);
                // A failure that was absorbed must still leave a complete port, so the ring has to
                // exist.
                EXPECT_NE(p->rxBuffer, nullptr);
                EXPECT_TRUE(COM_Deinit(device));
            }
            // Checked in each round, whichever way COM_Init went, so a leak is reported with the
            // kind and number of the call that caused it.
            EXPECT_EQ(host::LiveAllocations(), allocations);
            EXPECT_EQ(host::LiveHandles(), handles);
            EXPECT_EQ(host::OpenRegistryKeyCount(), 0u);
            // The balance checks stand above this exit, so they also cover the round without a
            // failure.
            if (!injected) break;  // past the last call of this kind
            calls = n;
        }
        EXPECT_GE(calls, kind.atLeastCalls) << kind.name;
        if (kind.mustFailInit) {
            EXPECT_TRUE(sawFailure) << kind.name;
        }
    }
}

// The ring is the last allocation of COM_Init: failing it fails through COM_Deinit after the port
// object exists, before the ring and transmit locks were initialised.
TEST_F(Lifecycle, RingAllocationFailureFailsThroughDeinit) {
    WriteDeviceDword(u"RxBufferSize", 3000);
    host::ResetFaults();
    DWORD_PTR good = COM_Init(kActivePath, nullptr);
    ASSERT_NE(good, 0u);
    // Taken before COM_Deinit so that allocations made during the teardown cannot raise the
    // number. It is then used as the position of COM_Init's last allocation.
    const unsigned callsOfAGoodRun = host::CallCount(host::Fault::Allocation);
    COM_Deinit(good);

    const auto allocations = host::LiveAllocations();
    const auto handles = host::LiveHandles();
    std::shared_ptr<testsupport::CallLog> log;
    // The set-up hook is where the log can be caught: by the time COM_Init returns 0 the port has
    // been destroyed, and the shared pointer is what keeps the log alive.
    testsupport::SetPortSetup([&](TestPort& p) { log = p.log(); });
    host::ResetFaults();
    host::FailNthCall(host::Fault::Allocation, callsOfAGoodRun);
    EXPECT_EQ(COM_Init(kActivePath, nullptr), 0u);
    // Exactly one failure confirms that this run reached the chosen allocation, so the result 0
    // comes from there.
    EXPECT_EQ(host::FailureCount(host::Fault::Allocation), 1u);
    host::ResetFaults();
    ASSERT_TRUE(log);
    // The port object was built, never started, and shut down before it was destroyed.
    EXPECT_EQ(log->Count("Init"), 1u);
    EXPECT_EQ(log->Count("PostInit"), 0u);
    ASSERT_GE(log->IndexOf("Shutdown"), 0);
    EXPECT_LT(log->IndexOf("Shutdown"), log->IndexOf("~TestPort"));
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), handles);
}

TEST_F(Lifecycle, DeinitNullAndPreDeinitNull) {
    // The last error is cleared before each call, so a code left over from the first cannot pass
    // for the second.
    SetLastError(0);
    EXPECT_FALSE(COM_Deinit(0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(COM_PreDeinit(0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Lifecycle, DeinitClosesEveryHandleAndBalances) {
    host::ResetFaults();
    const auto allocations = host::LiveAllocations();
    const auto handles = host::LiveHandles();
    Init();
    auto log = hw()->log();
    Open(GENERIC_READ | GENERIC_WRITE);
    Open(0);
    Open(DEVACCESS_BUSNAMESPACE | GENERIC_READ);
    // Three handles are open but two are counted: the bus namespace handle stays out of openCount
    // even when it asks for read access, while the handle opened with no access is counted.
    EXPECT_EQ(port()->openCount, 2u);
    Deinit();
    // The hardware is closed once, not once per handle.
    EXPECT_EQ(log->Count("Close"), 1u);
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), handles);
}

TEST_F(Lifecycle, DeinitClosesBusNamespaceHandlesOfAClosedPort) {
    const auto allocations = host::LiveAllocations();
    const auto handles = host::LiveHandles();
    Init();
    Open(DEVACCESS_BUSNAMESPACE);
    Open(DEVACCESS_BUSNAMESPACE | GENERIC_WRITE);
    // Two handles exist while the count is 0, so a teardown that went by openCount would leave
    // both of them behind.
    EXPECT_EQ(port()->openCount, 0u);
    Deinit();
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), handles);
}

// The hardware is stopped before the port manager frees what its threads use: an interrupt thread
// busy delivering data and transmit indications keeps running right up to HardwareOps::Deinit.
TEST_F(Lifecycle, DeinitStopsTheHardwareBeforeFreeingItsState) {
    Init();
    DWORD_PTR data = Open();
    ASSERT_TRUE(SetWaitMask(data, EV_RXCHAR | EV_TXEMPTY));
    PortDevice* p = port();
    // Atomic because the hook and the interrupt thread may write these while the test thread is
    // running.
    std::atomic<bool> stateAliveAtShutdown{false};
    std::atomic<long> deliveries{0};
    // The hook looks at the two events at the moment the hardware shuts down. A wait of zero
    // length on a closed handle returns WAIT_FAILED, so any other result means the port manager
    // has not yet closed them.
    hw()->SetHook([&](TestPort&, const PortCall& call) {
        if (call.op == "Shutdown") {
            stateAliveAtShutdown = WaitForSingleObject(p->receiveEvent, 0) != WAIT_FAILED &&
                                   WaitForSingleObject(p->transmitDoneEvent, 0) != WAIT_FAILED;
        }
    });
    // Delivering without a pause, so it is still at work all through COM_Deinit; simulated time
    // stands still meanwhile, so the test waits for it on an event, not by polling.
    HANDLE busy = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(busy, nullptr);
    hw()->StartInterruptThread(
        [&](TestPort& port) {
            port.Receive(Bytes("0123456789abcdef"));
            port.TransmitReady();
            // Fifty rounds show that the thread is well under way; testing for equality signals
            // the event once.
            if (++deliveries == 50) SetEvent(busy);
        },
        sim::SimClock::duration::zero());
    ASSERT_EQ(WaitForSingleObject(busy, 10000), WAIT_OBJECT_0);
    auto log = hw()->log();
    Deinit();
    // The interrupt thread's handler names this event, so it is closed after Deinit has stopped
    // that thread.
    CloseHandle(busy);
    EXPECT_TRUE(stateAliveAtShutdown.load());
    EXPECT_LT(log->IndexOf("Close"), log->IndexOf("Shutdown"));
    EXPECT_LT(log->IndexOf("Shutdown"), log->IndexOf("~TestPort"));
}

TEST_F(Lifecycle, PreDeinitReleasesBlockedCallsOnEveryHandle) {
    Init();
    DWORD_PTR data = Open();
    DWORD_PTR status = Open(0);
    DWORD_PTR bus = Open(DEVACCESS_BUSNAMESPACE);
    // Zero timeouts mean that a read waits for all its bytes without a limit.
    ASSERT_TRUE(SetTimeouts(data, 0, 0, 0));  // nothing but the pre-close ends these calls
    // The waits use events that nothing in this test raises. The "xy" received below would end a
    // wait for EV_RXCHAR, and the pre-close would then have nothing to release.
    ASSERT_TRUE(SetWaitMask(status, EV_CTS));
    ASSERT_TRUE(SetWaitMask(data, EV_RXFLAG));
    DCB dcb = GetDcb(data);
    // XOFF holds output only while output flow control is on, so the DCB has to be set before the
    // ioctl.
    dcb.fOutX = 1;
    ASSERT_TRUE(SetDcb(data, dcb));
    ASSERT_TRUE(IoctlIn(data, IOCTL_SERIAL_SET_XOFF, 0));  // the write below is held
    auto reader = Async("reader", [&] {
        BYTE buffer[8];
        // The last error belongs to the thread, so it is cleared and read inside the same lambda
        // as the call.
        SetLastError(0);
        const DWORD n = COM_Read(data, buffer, sizeof(buffer));
        return std::make_pair(n, GetLastError());
    });
    auto writer = Async("writer", [&] {
        SetLastError(0);
        const DWORD n = COM_Write(data, "held", 4);
        return std::make_pair(n, GetLastError());
    });
    auto statusWaiter = Async("status waiter", [&] { return WaitOnMask(status); });
    auto dataWaiter = Async("data waiter", [&] { return WaitOnMask(data); });
    // The calls must be blocked before the pre-close, because it ends just those in progress; one
    // that started later would wait on. The reader asks for 8 bytes, takes "xy" and blocks again,
    // which is why its event is checked twice, with the empty queue in between showing that the
    // bytes were taken.
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    hw()->Receive(Bytes("xy"));
    ASSERT_TRUE(WaitUntil([&] { return CommStatus(data).ComStat.cbInQue == 0; }));
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    ASSERT_TRUE(WaitForWaiter(ctx(status)->commEvent));
    ASSERT_TRUE(WaitForWaiter(ctx(data)->commEvent));

    EXPECT_TRUE(COM_PreDeinit(device_));
    // The time limit turns a call that stays blocked into a failed assertion before get() would
    // block on it.
    for (auto* f : {&statusWaiter, &dataWaiter}) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The read returns what it had, the held write what was accepted, both without an error;
    // every comm-event wait returns TRUE with no events, and the masks are cleared.
    EXPECT_EQ(reader.get(), std::make_pair(2u, DWORD{0}));
    EXPECT_EQ(writer.get(), std::make_pair(0u, DWORD{0}));
    for (auto* f : {&statusWaiter, &dataWaiter}) {
        const auto w = f->get();
        EXPECT_TRUE(w.ok);
        EXPECT_EQ(w.events, 0u);
        // The wait reports the four bytes of its event mask even when that mask is 0.
        EXPECT_EQ(w.returned, 4u);
    }
    EXPECT_EQ(IoctlOut<DWORD>(status, IOCTL_SERIAL_GET_WAIT_MASK), 0u);
    EXPECT_EQ(IoctlOut<DWORD>(data, IOCTL_SERIAL_GET_WAIT_MASK), 0u);
    // The handles stay open until COM_Deinit: the bus handle still reaches the power codes and a
    // new data call goes on (the aborts were for the calls in progress).
    POWER_CAPABILITIES caps{};
    DWORD returned = 0;
    EXPECT_TRUE(Ioctl(bus, IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps, sizeof(caps), &returned));
    EXPECT_EQ(caps.DeviceDx, 0x19u);
    // An interval of MAXDWORD with both totals 0 makes a read return at once with what is there,
    // so this check cannot block.
    ASSERT_TRUE(SetTimeouts(data, MAXDWORD, 0, 0));
    hw()->Receive(Bytes("z"));
    BYTE b = 0;
    EXPECT_EQ(COM_Read(data, &b, 1), 1u);
    EXPECT_EQ(b, 'z');
}

// The interrupt thread takes transmitLock, flowLock and the open-list links lock inside the port
// manager's handler; one the hardware layer had to terminate there is parked holding them for
// good. COM_Deinit neither waits for those locks nor deletes them under their owner (the
// ThreadSanitizer build reports a held lock that is destroyed).
struct LockHolder {
    PortDevice* port;
    HANDLE never;  // never set: the holder waits on it until it is terminated
};

// Takes the three locks and never leaves them. The wait comes last, so whoever sees this thread
// waiting on the event knows that it already holds all of them.
DWORD HoldThePortLocksThenWait(LPVOID arg) {
    auto* holder = static_cast<LockHolder*>(arg);
    EnterCriticalSection(&holder->port->transmitLock);
    EnterCriticalSection(InputFlowLock(holder->port));
    EnterCriticalSection(OpenListLinksLock(holder->port));
    WaitForSingleObject(holder->never, INFINITE);
    return 0;
}

TEST_F(Lifecycle, DeinitLeavesAloneTheLocksOfATerminatedThread) {
    Init();
    LockHolder holder{port(), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_NE(holder.never, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, &HoldThePortLocksThenWait, &holder, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Terminating the thread before it reaches its wait could leave some of the locks free, and
    // the test would then prove less than it claims.
    ASSERT_TRUE(WaitForWaiter(holder.never));
    ASSERT_TRUE(TerminateThread(thread, 1));
    ASSERT_TRUE(WaitUntil([&] { return host::ThreadIsParked(thread); }));
    for (CRITICAL_SECTION* lock : {&port()->transmitLock, InputFlowLock(port()), OpenListLinksLock(port())}) {
        // Confirms the starting point: the test thread cannot get any of the locks, so a Deinit
        // that tried to enter one would be stuck.
        EXPECT_FALSE(TryEnterCriticalSection(lock)) << "the parked thread still owns its locks";
    }
    const auto start = Now();
    Deinit();
    // Exactly 0 is demanded, so even a short timed wait for one of the locks counts as a failure.
    EXPECT_EQ(MillisSince(start), 0) << "COM_Deinit waited for a lock of the terminated thread";
    CloseHandle(thread);
    CloseHandle(holder.never);
}

TEST_F(Lifecycle, PowerEntriesReachThePort) {
    Init();
    DWORD_PTR data = Open();
    ASSERT_TRUE(SetWaitMask(data, EV_POWER));
    auto waiter = Async("power waiter", [&] { return WaitOnMask(data); });
    // The waiter has to be blocked before the power calls, so that its result comes from the
    // resume and not from an event already recorded.
    ASSERT_TRUE(WaitForWaiter(ctx(data)->commEvent));
    hw()->ClearCalls();
    COM_PowerDown(device_);
    // The full list fixes the order: the port's power-down runs first and its registers are saved
    // after it.
    EXPECT_EQ(hw()->Calls(), (std::vector<PortCall>{{"PowerDown"}, {"SaveHardwareState"}}));
    hw()->ClearCalls();
    COM_PowerUp(device_);
    // The registers come back inside the resume handler; EV_POWER comes from the notifier thread.
    ASSERT_GE(hw()->Calls().size(), 2u);
    EXPECT_EQ(hw()->Calls()[0], PortCall{"PowerUp"});
    EXPECT_EQ(hw()->Calls()[1], PortCall{"RestoreHardwareState"});
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto w = waiter.get();
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.events, static_cast<DWORD>(EV_POWER));

    // Without a device context nothing is reached.
    hw()->ClearCalls();
    COM_PowerDown(0);
    COM_PowerUp(0);
    EXPECT_TRUE(hw()->Calls().empty());
}

// Seeking gives MAXDWORD for any handle, even 0 or a made-up one, so the handle is not looked at.
// The marker 1234 shows that the last error is left alone, and a caller has to go by the return
// value.
TEST(LifecycleEntries, SeekIsNotSupported) {
    const struct {
        DWORD_PTR handle;
        LONG distance;
        DWORD method;
    } cases[] = {{0, 0, 0}, {1, 100, 0}, {0x1234, -5, 1}, {0, 0x7FFFFFFF, 2}};
    for (const auto& c : cases) {
        SetLastError(1234);
        EXPECT_EQ(COM_Seek(c.handle, c.distance, c.method), MAXDWORD);
        EXPECT_EQ(GetLastError(), 1234u);
    }
}

TEST(LifecycleEntries, DllMainDisablesThreadCallsOnAttachOnly) {
    const auto before = host::DisableThreadLibraryCallsCount();
    // The module handle is passed on and compared, so any recognisable value will do.
    HMODULE module = reinterpret_cast<HMODULE>(0x5000);
    // Each reason but process attach must return TRUE without touching the thread notifications;
    // the count taken before the loop proves it.
    for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH, DLL_PROCESS_EXITING,
                         DLL_SYSTEM_STARTED}) {
        EXPECT_TRUE(DllMain(module, reason, nullptr));
    }
    EXPECT_EQ(host::DisableThreadLibraryCallsCount(), before);
    EXPECT_TRUE(DllMain(module, DLL_PROCESS_ATTACH, nullptr));
    // One more call, made with the module handle that DllMain was given.
    EXPECT_EQ(host::DisableThreadLibraryCallsCount(), before + 1);
    EXPECT_EQ(host::LastDisableThreadLibraryCallsModule(), module);
}

}  // namespace
}  // namespace pmtest
