// The GPS port: receiver detection, what it publishes to the registry and the status block,
// receiver power, the timing-pulse thread it starts, and the receiver's data reaching an
// application. Every test boots its own handheld in its own process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/board/board_gpio.h"
#include "driver/board/gps_port.h"
#include "driver/board/gps_pulse_thread.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "host/reg_file.h"
#include "host/registry_access.h"
#include "sim/nmea.h"
#include "sim/sim_clock.h"
#include "tests/board/board_boot.h"
#include "tests/board/board_test_util.h"

// Boots a simulated handheld through BoardBoot, calls Init(2) to bring up the GPS port, and
// compares the registry, the simulated hardware's counters and the interrupt controller with the
// expected outcome. Whatever Init reacts to, such as registry values, the device identifier and
// injected faults, has to be in place before that call. The parameterised suites vary the
// receiver, the identifier, the stored decision and the failing call, while the single tests
// follow mappings, power, data and pulses. Registry, faults and controller are shared by the whole
// process, so the last test hands its saved registry to a child process for the second boot.
extern char** environ;

namespace {

using board_test::BoardBoot;
using board_test::WaitUntil;
using Presence = sim::GpsReceiver::Presence;

// Holds "ConfigGPS", the stored decision: 0 asks for detection, 1 stands for a 9600 receiver, 2
// for a 38400 one and 3 for none.
const std::u16string kCorvane = u"Corvane";
const std::u16string kConfigured =
    u"System\\CurrentControlSet\\GPS Intermediate Driver\\Drivers\\Control Panel Configured Device";
const std::u16string kMultiplexer = u"System\\CurrentControlSet\\GPS Intermediate Driver\\Multiplexer";
const std::u16string kActiveDevice = u"System\\CurrentControlSet\\GPS Intermediate Driver\\Multiplexer\\ActiveDevice";
const std::u16string kBluetooth = u"Software\\Microsoft\\Bluetooth\\Serial\\Ports";
const std::u16string kIdent = u"Ident";

// Writes the low byte of each unit first, so 'C' (0x43) becomes 43 00. Zeros inside the string are
// kept because the loop goes by the string's length, which the multi-string lists depend on.
std::vector<BYTE> Utf16Bytes(const std::u16string& units) {
    std::vector<BYTE> bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<BYTE>(u & 0xFF));
        bytes.push_back(static_cast<BYTE>(u >> 8));
    }
    return bytes;
}

// The explicit length is needed because construction from a bare pointer would stop after "COM0".
// Five names of four letters plus a zero make 25 units, and the closing zero makes 26, or 52
// bytes.
const std::u16string kFiveNames(u"COM0\0COM3\0COM4\0COM5\0COM6\0\0", 26);
// Seven names of five units plus the closing zero: 36 units, 72 bytes. COM2 and COM7 are the two
// names that the shorter list lacks.
const std::u16string kSevenNames(u"COM0\0COM2\0COM3\0COM4\0COM5\0COM6\0COM7\0\0", 36);

// The device name as written: 16 units, zero-filled after the name.
std::vector<BYTE> DeviceName(const std::u16string& name) {
    std::u16string units = name;
    // Pads and also cuts: a name longer than 16 units would lose its end here. "VantrelA7K30219"
    // has 15 units, so one zero follows it.
    units.resize(16, u'\0');
    return Utf16Bytes(units);
}

// Gives type and bytes as stored, so a test can check padding and terminators that a string
// comparison would not show. A missing value gives nullopt.
std::optional<host::RegRawValue> Raw(const std::u16string& path, const std::u16string& name) {
    return host::RegGetRaw(HKEY_LOCAL_MACHINE, path, name);
}

bool HasValue(const std::u16string& path, const std::u16string& name) { return Raw(path, name).has_value(); }

// A system interrupt for the timing-pulse IRQ that is bound: the pulse thread is running.
bool PulseThreadRunning(int timeoutMs) {
    // The pulse thread binds its interrupt on its own schedule and may not have done so when Init
    // returns, hence a condition with a time limit instead of a single look.
    return WaitUntil(
        [] {
            auto& controller = host::InterruptController::Instance();
            for (DWORD sysIntr : controller.RequestedSysIntrs()) {
                if (controller.IrqOf(sysIntr) == sim::board::kGpsPulseIrq && controller.IsBound(sysIntr)) return true;
            }
            return false;
        },
        timeoutMs);
}

// Asks for less than PulseThreadRunning: a request for the IRQ is enough, bound or not. That makes
// it the stricter test where no pulse thread may have been started.
bool PulseInterruptRequested() {
    auto& controller = host::InterruptController::Instance();
    for (DWORD sysIntr : controller.RequestedSysIntrs()) {
        if (controller.IrqOf(sysIntr) == sim::board::kGpsPulseIrq) return true;
    }
    return false;
}

// The registry as text without the system interrupt numbers the board UARTs write back.
std::string RegistryWithoutSysIntr() {
    std::string text = host::SaveRegText();
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then moves past the
        // size and the loop ends.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Drops the whole line holding the value name, quotes included, so names that merely
        // contain SysIntr stay. Kept lines get a newline again, which makes two results comparable
        // as plain strings.
        if (line.find("\"SysIntr\"") == std::string::npos) out += line + "\n";
        start = end + 1;
    }
    return out;
}

sim::HandheldOptions Receiver(Presence presence, double baud) {
    sim::HandheldOptions options;
    options.gpsPresence = presence;
    options.gpsBaud = baud;
    return options;
}

// Faults are process-wide and may stay armed when an ASSERT leaves a test early, so they are
// cleared both before and after a test.
class GpsPortTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetFaults(); }
    void TearDown() override { host::ResetFaults(); }
};

// ---- Detection with "ConfigGPS" 0 ----

struct DetectionCase {
    const char* label;
    Presence presence;
    double baud;
    DWORD configGps;  // written back
    bool present;
    // A 38400 receiver is found on the first probe. A 9600 one takes a second power-on, while one
    // that sends nothing is given up after the first.
    std::uint64_t powerOns;  // probes
};

class GpsDetectionTest : public GpsPortTest, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(GpsDetectionTest, PublishesTheOutcome) {
    const DetectionCase& c = GetParam();
    BoardBoot boot(Receiver(c.presence, c.baud));
    // Precondition: with any other stored value tested in this file, Init would skip detection and
    // the checks below would mean nothing.
    ASSERT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(0));
    // Starts from the opposite of the expected flag, so the check after Init fails if the status
    // block was never written.
    boot.hw().Status().SetGpsPresent(!c.present);

    const DWORD_PTR context = boot.Init(2);
    EXPECT_EQ(context != 0, c.present);
    EXPECT_EQ(boot.hw().Status().GpsPresent(), c.present);
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(c.configGps));
    EXPECT_EQ(boot.hw().Gps().PowerOns(), c.powerOns);
    EXPECT_FALSE(boot.hw().Gps().Powered());  // off again once detection is over

    // Bluetooth's COM list, byte for byte.
    const auto ports = Raw(kBluetooth, u"SupportedPorts");
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(ports->type, REG_MULTI_SZ);
    EXPECT_EQ(ports->data, Utf16Bytes(c.present ? kFiveNames : kSevenNames));
    EXPECT_EQ(ports->data.size(), c.present ? 52u : 72u);

    // The device name from the default identifier (bytes 8-15 "A7K30219").
    for (const char16_t* name : {u"Name", u"OrigName"}) {
        const auto value = Raw(kIdent, name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, REG_SZ);
        EXPECT_EQ(value->data, DeviceName(u"VantrelA7K30219"));
    }

    // The GPS Intermediate Driver: removed without a receiver, "Baud" 9600 for a 9600 one.
    EXPECT_EQ(HasValue(kConfigured, u"CommPort"), c.present);
    EXPECT_EQ(HasValue(kMultiplexer, u"DriverInterface"), c.present);
    EXPECT_EQ(HasValue(kActiveDevice, u"Index"), c.present);
    EXPECT_EQ(HasValue(kActiveDevice, u"Prefix"), c.present);
    // Stays in both outcomes, which shows that the removal takes out particular values and not the
    // whole driver tree.
    EXPECT_TRUE(HasValue(u"System\\CurrentControlSet\\GPS Intermediate Driver\\Drivers", u"CurrentDriver"));
    const auto baud = Raw(kConfigured, u"Baud");
    if (!c.present) {
        EXPECT_FALSE(baud.has_value());
    } else {
        ASSERT_TRUE(baud.has_value());
        EXPECT_EQ(baud->type, REG_DWORD);
        // 0x9600 is 38400 in decimal, so the expected number is the line speed in both cases:
        // decimal 9600 for ConfigGPS 1 and 38400 for ConfigGPS 2. Without the 0x the two branches
        // would be the same.
        EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kConfigured, u"Baud"),
                  std::optional<DWORD>(c.configGps == 1 ? 9600u : 0x9600u));
        EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, kConfigured, u"CommPort"), std::optional<std::u16string>(u"COM2:"));
    }

    if (c.present) {
        EXPECT_TRUE(PulseThreadRunning(5000));
        EXPECT_NE(boot.PortAs<GpsPort>(2)->pulseThread, nullptr);
    } else {
        EXPECT_FALSE(PulseInterruptRequested());
        // Clock 23 is the one GpsProbeTest has to enable by hand before it can probe; after a
        // detection that found nothing it must be off again.
        EXPECT_FALSE(boot.hw().Clocks().ClockEnabled(23));
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, GpsDetectionTest,
                         ::testing::Values(DetectionCase{"At38400", Presence::Present, 38400, 2, true, 1},
                                           DetectionCase{"At9600", Presence::Present, 9600, 1, true, 2},
                                           DetectionCase{"Silent", Presence::Silent, 38400, 3, false, 1},
                                           DetectionCase{"Absent", Presence::Absent, 38400, 3, false, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- The device name ----

struct NameCase {
    const char* label;
    std::array<std::uint8_t, 8> serial;  // bytes 8-15 of the identifier
    std::u16string expected;
};

class GpsDeviceNameTest : public GpsPortTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(GpsDeviceNameTest, PrefixAndUpToEightCharacters) {
    BoardBoot boot;
    host::DeviceId id = host::DefaultDeviceId();
    // Replaces the last eight bytes and leaves 0-7 at their defaults. The identifier has to be set
    // before Init, which builds the name from it.
    for (int i = 0; i < 8; ++i) id[8 + i] = GetParam().serial[i];
    host::SetDeviceId(id);
    ASSERT_NE(boot.Init(2), 0u);
    for (const char16_t* name : {u"Name", u"OrigName"}) {
        const auto value = Raw(kIdent, name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->data, DeviceName(GetParam().expected));
        // The stored size does not depend on the name: "Vantrel" alone is 7 units followed by 9
        // zeros, still 32 bytes.
        EXPECT_EQ(value->data.size(), 32u);
    }
    // An identifier with zeros or non-ASCII bytes does not count as a failure, so the decision is
    // stored as usual. Compare GpsCountedFailureTest, where it stays 0.
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(2));
}

// The name ends at the first zero byte: with A, B, 0, D the result is "VantrelAB" and the later
// letters are dropped. A byte above 0x7F becomes the one unit of the same value, so 0xE9 gives
// U+00E9.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, GpsDeviceNameTest,
    ::testing::Values(NameCase{"EightPrintable", {'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'}, u"VantrelQRSTUVWX"},
                      NameCase{"ZeroInByte10", {'A', 'B', 0, 'D', 'E', 'F', 'G', 'H'}, u"VantrelAB"},
                      NameCase{"ZeroInByte8", {0, 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, u"Vantrel"},
                      NameCase{"Latin1", {'S', 0xE9, 'R', '1', '2', '3', '4', '5'}, u"VantrelS\u00E9R12345"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- "ConfigGPS" already decided ----

struct DecidedCase {
    const char* label;
    std::optional<DWORD> configGps;  // nullopt: value missing
    // Looked at before configGps, which plays no part when the whole key is removed.
    bool deleteKey;
    bool present;
};

class GpsDecidedTest : public GpsPortTest, public ::testing::WithParamInterface<DecidedCase> {};

TEST_P(GpsDecidedTest, NoDetectionAndNoRegistryWrites) {
    const DecidedCase& c = GetParam();
    BoardBoot boot;
    if (c.deleteKey) {
        host::RegDeleteTree(HKEY_LOCAL_MACHINE, kCorvane);
    } else if (c.configGps) {
        host::RegSetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS", *c.configGps);
    } else {
        HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kCorvane);
        // Removes the value but leaves its key, which keeps this case apart from the one where the
        // key itself is missing.
        RegDeleteValueW(key, u"ConfigGPS");
        RegCloseKey(key);
    }
    // The opposite of the expected flag again: Init has to publish the stored decision to the
    // status block even though it probes nothing.
    boot.hw().Status().SetGpsPresent(!c.present);
    // Done before the snapshot, so that what it adds to the registry is in both texts being
    // compared.
    board_test::CreateActiveKey(2);
    const std::string before = RegistryWithoutSysIntr();

    EXPECT_EQ(boot.Init(2) != 0, c.present);
    EXPECT_EQ(RegistryWithoutSysIntr(), before);
    // No power-on means no probe. A stored decision is taken at its word, even with a receiver
    // attached that might contradict it.
    EXPECT_EQ(boot.hw().Gps().PowerOns(), 0u);
    EXPECT_EQ(boot.hw().Status().GpsPresent(), c.present);
    if (c.present) {
        EXPECT_TRUE(PulseThreadRunning(5000));
    } else {
        EXPECT_FALSE(PulseInterruptRequested());
    }
}

// The value 5, a missing value and a missing key all end as "no receiver" and not as "undecided";
// of the values tested in this file, 0 alone starts detection.
INSTANTIATE_TEST_SUITE_P(Values, GpsDecidedTest,
                         ::testing::Values(DecidedCase{"At9600", 1, false, true},
                                           DecidedCase{"At38400", 2, false, true},
                                           DecidedCase{"NoReceiver", 3, false, false},
                                           DecidedCase{"Other", 5, false, false},
                                           DecidedCase{"ValueMissing", std::nullopt, false, false},
                                           DecidedCase{"KeyMissing", std::nullopt, true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Counted failures leave "ConfigGPS" at 0 ----

struct FailureCase {
    const char* label;
    host::Fault fault;
    unsigned nth;  // 0: every call
    // The control code to fail for the KernelIoControl row; the registry rows pass 0.
    std::uint32_t code;
    bool portsWritten;
    bool nameWritten;
    bool origNameWritten;
};

class GpsCountedFailureTest : public GpsPortTest, public ::testing::WithParamInterface<FailureCase> {};

// The steps are independent: refusing one registry write or key does not stop the others, and the
// receiver is still reported present. Any one failure is enough to keep ConfigGPS at 0, so the
// next start detects again.
TEST_P(GpsCountedFailureTest, PortComesUpButDetectionRepeats) {
    const FailureCase& c = GetParam();
    BoardBoot boot;
    if (c.nth == 0) {
        host::FailAllCalls(c.fault, true, c.code);
    } else {
        host::FailNthCall(c.fault, c.nth, c.code);
    }
    EXPECT_NE(boot.Init(2), 0u);
    // Lifts the faults before the checks, so that a fault still armed cannot disturb the test's
    // own calls.
    host::ResetFaults();

    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(0));
    EXPECT_TRUE(boot.hw().Status().GpsPresent());
    const auto ports = Raw(kBluetooth, u"SupportedPorts");
    ASSERT_TRUE(ports.has_value());
    // Where the write was refused, the list from before Init is still there, and that is the
    // seven-name one. In the same way "Vantrel" below is the untouched starting name.
    EXPECT_EQ(ports->data, Utf16Bytes(c.portsWritten ? kFiveNames : kSevenNames));
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, kIdent, u"Name"),
              std::optional<std::u16string>(c.nameWritten ? u"VantrelA7K30219" : u"Vantrel"));
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, kIdent, u"OrigName"),
              std::optional<std::u16string>(c.origNameWritten ? u"VantrelA7K30219" : u"Vantrel"));
    EXPECT_TRUE(PulseThreadRunning(5000));
}

// Registry calls during the GPS port's initialisation: one create for the Bluetooth key, one for
// "Ident"; value writes "SysIntr", "SupportedPorts", "Name", "OrigName".
INSTANTIATE_TEST_SUITE_P(
    Failures, GpsCountedFailureTest,
    ::testing::Values(
        FailureCase{"DeviceIdUnavailable", host::Fault::KernelIoControl, 0, IOCTL_HAL_GET_DEVICEID, true, false, false},
        FailureCase{"BluetoothKeyRefused", host::Fault::RegistryCreate, 1, 0, false, true, true},
        FailureCase{"IdentKeyRefused", host::Fault::RegistryCreate, 2, 0, true, false, false},
        FailureCase{"SupportedPortsRefused", host::Fault::RegistrySet, 2, 0, false, true, true},
        FailureCase{"NameRefused", host::Fault::RegistrySet, 3, 0, true, false, true},
        FailureCase{"OrigNameRefused", host::Fault::RegistrySet, 4, 0, true, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Unmappable blocks ----

TEST_F(GpsPortTest, UnmappableStatusBlockIsLeftAlone) {
    BoardBoot boot;
    // Both counters belong to the process and may not be at zero after the boot, so the test
    // compares against their values just before Init.
    const auto strays = sim::Bus::Instance().StrayAccesses();
    const auto unmapped = host::MappingStats().unmappedAccesses;
    host::FailNthCall(host::Fault::Mapping, 1);  // the status block is mapped first
    EXPECT_NE(boot.Init(2), 0u);
    EXPECT_EQ(boot.hw().Status().BusWrites(), 0u);
    // Losing the status block costs just the published flag: detection still runs, and its result
    // is stored as if nothing had failed.
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(2));
    EXPECT_EQ(sim::Bus::Instance().StrayAccesses(), strays);
    EXPECT_EQ(host::MappingStats().unmappedAccesses, unmapped);
}

// The GPS UART cannot be reached: nothing is written through the missing window and, since no
// probe took place, nothing is decided or published: the registry (the GPS Intermediate Driver
// and Bluetooth settings, "Ident", "ConfigGPS") and the status block stay as they were, for the
// next start to try again.
TEST_F(GpsPortTest, UnmappableGpsUartDecidesNothing) {
    BoardBoot boot;
    const auto strays = sim::Bus::Instance().StrayAccesses();
    const auto unmapped = host::MappingStats().unmappedAccesses;
    ASSERT_TRUE(HasValue(kConfigured, u"CommPort"));
    board_test::CreateActiveKey(2);  // what COM_Init's caller writes anyway
    const std::string registryBefore = RegistryWithoutSysIntr();
    const auto statusWritesBefore = boot.hw().Status().BusWrites();
    // status block, UART window, GPIO, clock, pin block (lines), pin block (power), GPS UART.
    host::FailNthCall(host::Fault::Mapping, 7);
    EXPECT_EQ(boot.Init(2), 0u);
    EXPECT_EQ(host::FailureCount(host::Fault::Mapping), 1u);
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(0));
    EXPECT_EQ(sim::Bus::Instance().StrayAccesses(), strays);
    EXPECT_EQ(host::MappingStats().unmappedAccesses, unmapped);
    EXPECT_EQ(host::LiveMappingCount(), 0u);
    EXPECT_FALSE(boot.hw().Gps().Powered());
    EXPECT_EQ(RegistryWithoutSysIntr(), registryBefore);
    EXPECT_TRUE(HasValue(kConfigured, u"CommPort"));
    EXPECT_EQ(boot.hw().Status().BusWrites(), statusWritesBefore) << "the receiver bit was changed";
}

// ---- Receiver power and detection time ----

struct ProbeCase {
    const char* label;
    Presence presence;
    double baud;
    DWORD result;
    int settleMs;  // simulated time the probe waits for the receiver: 100 ms per rate tried
};

class GpsProbeTest : public GpsPortTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GpsProbeTest, DetectionTimeAndResult) {
    const ProbeCase& c = GetParam();
    BoardBoot boot(Receiver(c.presence, c.baud));
    boot.hw().Clocks().SetClockEnable(1u << 23);
    PortDevice device{};
    device.enabled = 1;
    GpsPort port(nullptr, &device, nullptr);
    port.gpioWindow = board::MapPhysical(board::kGpioPhysical, board::kGpioLength);
    ASSERT_NE(port.gpioWindow, nullptr);
    InitGpsLines(&port);

    const auto start = sim::SimClock::now();
    const DWORD result = DetectGpsBaudRate(&port);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(sim::SimClock::now() - start).count();
    std::printf("detection (%s): %lld us, result %u\n", c.label, static_cast<long long>(us), result);
    EXPECT_EQ(result, c.result);
    // The settling waits, plus well under a millisecond of register accesses.
    EXPECT_GE(us, c.settleMs * 1000LL);
    EXPECT_LT(us, c.settleMs * 1000LL + 1000);
    EXPECT_FALSE(boot.hw().Gps().Powered());
    EXPECT_EQ(host::LiveMappingsOf(0x40700000, 0x30), 0u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, GpsProbeTest,
                         ::testing::Values(ProbeCase{"At38400", Presence::Present, 38400, 38400, 100},
                                           ProbeCase{"At9600", Presence::Present, 9600, 9600, 300},
                                           ProbeCase{"Silent", Presence::Silent, 38400, 0, 100}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(GpsPortTest, ReceiverPoweredOnlyDuringDetectionAndWhileOpen) {
    BoardBoot boot;
    std::mutex mutex;
    std::vector<std::pair<bool, sim::SimClock::time_point>> power;  // GPIO 106 levels
    const int id = boot.hw().Gpio().Subscribe(106, [&](unsigned, bool level) {
        std::lock_guard<std::mutex> lock(mutex);
        power.emplace_back(level, sim::SimClock::now());
    });
    ASSERT_NE(boot.Init(2), 0u);
    EXPECT_FALSE(boot.hw().Gps().Powered());
    EXPECT_EQ(boot.hw().Gps().PowerOns(), 1u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Powered (low) exactly once, for the probe, and off (high) at the end.
        std::size_t lows = 0;
        for (std::size_t i = 0; i < power.size(); ++i) {
            if (!power[i].first) {
                ++lows;
                ASSERT_LT(i + 1, power.size());
                const auto onUs =
                    std::chrono::duration_cast<std::chrono::microseconds>(power[i + 1].second - power[i].second).count();
                std::printf("receiver powered for %lld us during detection\n", static_cast<long long>(onUs));
                // The probe at 38400 settles 100 ms; the rest is register accesses.
                EXPECT_GE(onUs, 100000);
                EXPECT_LT(onUs, 101000);
            }
        }
        EXPECT_EQ(lows, 1u);
        ASSERT_FALSE(power.empty());
        EXPECT_TRUE(power.back().first);
    }
    const DWORD_PTR handle = boot.Open(2);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(boot.hw().Gps().Powered());
    EXPECT_FALSE(boot.hw().Gpio().Level(106));
    EXPECT_EQ(boot.hw().PinConfig().LastWrite(0x620), std::optional<std::uint32_t>(0xA641));
    boot.Close(handle);
    EXPECT_FALSE(boot.hw().Gps().Powered());
    EXPECT_FALSE(boot.hw().Gpio().Level(107));
    EXPECT_EQ(boot.hw().PinConfig().LastWrite(0x620), std::optional<std::uint32_t>(0xA640));
    boot.hw().Gpio().Unsubscribe(id);
}

// ---- End to end ----

// From config/handheld.reg with the receiver at 38400: COM2 comes up, and an application reading
// it receives the receiver's sentences intact, one after another, for ten receiver seconds.
TEST_F(GpsPortTest, ApplicationReadsNmeaSentences) {
    BoardBoot boot(Receiver(Presence::Present, 38400));
    ASSERT_NE(boot.Init(2), 0u);
    const DWORD_PTR handle = boot.Open(2);
    ASSERT_NE(handle, 0u);

    DCB dcb{};
    DWORD returned = 0;
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_GET_DCB, nullptr, 0, reinterpret_cast<PBYTE>(&dcb),
                              sizeof(dcb), &returned));
    dcb.BaudRate = 38400;
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_SET_DCB, reinterpret_cast<PBYTE>(&dcb), sizeof(dcb), nullptr, 0,
                              nullptr));
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};  // return what is there
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, reinterpret_cast<PBYTE>(&timeouts),
                              sizeof(timeouts), nullptr, 0, nullptr));

    sim::GpsReceiver& gps = boot.hw().Gps();
    const std::uint64_t firstSecond = gps.FixSeconds();
    std::string received;
    // Eleven receiver seconds are eleven simulated seconds.
    const auto start = sim::SimClock::now();
    const auto deadline = start + std::chrono::seconds(12);
    char buffer[512];
    while (gps.FixSeconds() < firstSecond + 11 && sim::SimClock::now() < deadline) {
        const DWORD n = COM_Read(handle, buffer, sizeof(buffer));
        ASSERT_NE(n, MAXDWORD);
        if (n == 0) {
            Sleep(1);
        } else {
            received.append(buffer, n);
        }
    }
    ASSERT_GE(gps.FixSeconds(), firstSecond + 11) << "receiver too slow";
    const auto took = sim::SimClock::now() - start;
    EXPECT_GT(took, std::chrono::seconds(10));
    EXPECT_LE(took, std::chrono::milliseconds(11001));

    // The sentences after the switch to 38400 (the power-on text may have arrived at 9600).
    const std::size_t first = received.find("$GPGGA");
    ASSERT_NE(first, std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t pos = first; pos < received.size();) {
        const std::size_t end = received.find("\r\n", pos);
        if (end == std::string::npos) break;  // the last one is still arriving
        lines.push_back(received.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    ASSERT_GE(lines.size(), 20u);
    const std::vector<std::string> sent = gps.Sentences();
    std::size_t at = 0;
    while (at < sent.size() && sent[at] != lines[0]) ++at;
    ASSERT_LT(at, sent.size()) << "first sentence not sent: " << lines[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_LT(at + i, sent.size());
        EXPECT_EQ(lines[i], sent[at + i]) << "sentence " << i;
        const std::size_t star = lines[i].find('*');
        ASSERT_NE(star, std::string::npos);
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02X", sim::nmea::Checksum(lines[i].substr(1, star - 1)));
        EXPECT_EQ(lines[i].substr(star + 1, 2), hex);
    }
    COMSTAT stat{};
    SERIAL_DEV_STATUS status{};
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, reinterpret_cast<PBYTE>(&status),
                              sizeof(status), &returned));
    (void)stat;
    EXPECT_EQ(status.Errors & CE_OVERRUN, 0u);
}

// The receiver's once-per-second pulse, routed from GPIO 105 to IRQ 156, reaches applications as
// pulses of the named event while the port is open.
TEST_F(GpsPortTest, ReceiverPulsesReachTheNamedEvent) {
    BoardBoot boot(Receiver(Presence::Present, 38400));
    ASSERT_NE(boot.Init(2), 0u);
    ASSERT_TRUE(PulseThreadRunning(5000));
    EXPECT_TRUE(boot.hw().GpioIrqRouted(105));
    // The thread binds its interrupt before it makes the named event; it takes its own priority
    // after, so once it has, the event is the thread's and ours opens it.
    const HANDLE pulseThread = boot.PortAs<GpsPort>(2)->pulseThread;
    ASSERT_NE(pulseThread, nullptr);
    const int priority = static_cast<int>(host::RegGetDword(HKEY_LOCAL_MACHINE, board::kGpsPulseKey, u"Priority256")
                                              .value_or(board::kGpsPulseDefaultPriority));
    ASSERT_NE(priority, THREAD_PRIORITY_NORMAL_256);
    ASSERT_TRUE(WaitUntil([&] { return CeGetThreadPriority(pulseThread) == priority; }));
    SetLastError(0);
    HANDLE pulse = CreateEventW(nullptr, TRUE, FALSE, u"CV_GPS_1HZ_SIGNAL");
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    const DWORD_PTR handle = boot.Open(2);
    ASSERT_NE(handle, 0u);
    // The receiver pulses once per simulated second from power-on (the open): each pulse releases
    // the waiter a second after the one before, give or take the interrupt thread's few accesses.
    std::vector<sim::SimClock::time_point> seen;
    for (int i = 0; i < 10 && seen.size() < 4; ++i) {
        if (WaitForSingleObject(pulse, 1500) == WAIT_OBJECT_0) seen.push_back(sim::SimClock::now());
    }
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(seen[i] - seen[i - 1]).count();
        EXPECT_NEAR(us, 1000000, 100) << "pulse " << i;
    }
    EXPECT_GE(boot.hw().RoutedPulses(), 4u);
    CloseHandle(pulse);
}

// ---- The decision survives a restart ----

TEST_F(GpsPortTest, SecondBootFromSavedRegistryRunsNoDetection) {
    std::string saved;
    {
        BoardBoot boot(Receiver(Presence::Present, 38400));
        ASSERT_NE(boot.Init(2), 0u);
        ASSERT_EQ(boot.hw().Gps().PowerOns(), 1u);
        saved = ::testing::TempDir() + "board_gps_saved_" + std::to_string(getpid()) + ".reg";
        std::string error;
        ASSERT_TRUE(host::SaveRegFile(saved, &error)) << error;
    }
    {
        std::ifstream in(saved);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("\"ConfigGPS\"=dword:00000002"), std::string::npos);
    }
    // The second boot runs in a process of its own: each boot starts a timing-pulse thread that
    // claims the pulse interrupt for good.
    // In a cross build the test runs under an emulator, which has to start the child too.
    std::vector<std::string> words;
    if (const char* emulator = std::getenv("TEVO_TEST_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string word; in >> word;) words.push_back(word);
    }
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    words.push_back(exe);
    words.push_back("--gtest_filter=GpsSecondBoot.DISABLED_FromSavedRegistry");
    words.push_back("--gtest_also_run_disabled_tests");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    envStrings.push_back("TEVO_BOARD_SAVED_REG=" + saved);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    {
        sim::SimClock::ExternalBlock outside("waitpid of the second boot");
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    std::remove(saved.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run by the test above in a child process.
TEST(GpsSecondBoot, DISABLED_FromSavedRegistry) {
    const char* saved = std::getenv("TEVO_BOARD_SAVED_REG");
    // Someone running all disabled tests by hand has no saved registry to offer, so the test is
    // skipped instead of failing.
    if (saved == nullptr) GTEST_SKIP() << "started on its own";
    // Emptied first so that what the second boot sees comes from the saved file alone.
    host::ClearRegistry();
    std::string error;
    ASSERT_TRUE(host::LoadRegFile(saved, &error)) << error;
    ASSERT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(2));
    BoardBoot boot(Receiver(Presence::Present, 38400), false);
    ASSERT_NE(boot.Init(2), 0u);
    // The receiver is attached and would answer, so zero power-ons show that the stored 2 was used
    // without a probe.
    EXPECT_EQ(boot.hw().Gps().PowerOns(), 0u);
    EXPECT_TRUE(boot.hw().Status().GpsPresent());
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, kCorvane, u"ConfigGPS"), std::optional<DWORD>(2));
    EXPECT_TRUE(PulseThreadRunning(5000));
}

}  // namespace
