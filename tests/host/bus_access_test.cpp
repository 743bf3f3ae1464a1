// Bus-access handles: opening by active key, the bus power state (D3/D4 take a device's power
// away) and address translation.
#include <gtest/gtest.h>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/registry_access.h"
#include "tests/host/hardware_test_support.h"

namespace {

using hosttest::RecordingDevice;
using hosttest::ScopedAttach;

// Path handed to CreateBusAccessHandle. The "Key" value under it holds kDevice, so an open goes
// from this active key to the device key, and the windows are read from there.
const std::u16string kActive = u"Drivers\\Active\\07";
const std::u16string kDevice = u"Drivers\\BuiltIn\\COM9";

// Starts each test with an active key that points at kDevice and nothing else. The device has no
// window yet, so a test that needs one writes it before opening a handle.
class BusAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Windows or armed faults left by an earlier test would change what an open finds. The
        // power history is not reset here, so tests measure it from a size taken beforehand.
        host::ClearRegistry();
        host::ResetFaults();
        host::RegSetString(HKEY_LOCAL_MACHINE, kActive, u"Key", kDevice);
        host::RegSetString(HKEY_LOCAL_MACHINE, kActive, u"Name", u"COM9:");
    }
    // Closes only the handle that Open() stored, also after a failed ASSERT. A test that calls
    // CreateBusAccessHandle directly has to close that handle itself.
    void TearDown() override {
        if (bus_ != nullptr) CloseBusAccessHandle(bus_);
    }
    // Call this at most once per test: a second call would overwrite bus_, and TearDown could no
    // longer close the first handle. The result may be null, so callers assert on it.
    HANDLE Open() {
        bus_ = CreateBusAccessHandle(kActive.c_str());
        return bus_;
    }
    HANDLE bus_ = nullptr;
};

TEST_F(BusAccessTest, HandleKnowsItsDeviceFromTheFirstWindow) {
    struct Case {
        const char* name;
        // Runs after the registry was cleared and "Key" written again, so it adds only the values
        // the case is about.
        std::function<void()> setUp;
        // When false, space and base below are fillers and are not compared.
        bool located;
        sim::Space space;
        std::uint64_t base;
    };
    const Case cases[] = {
        {"MemoryWindow",
         [] {
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"MemBase", 0x40100000);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"MemLen", 0x30);
         },
         true, sim::Space::Memory, 0x40100000},
        {"IsaIoWindow",
         [] {
             // Interface type 1 is Isa, which leaves the window in I/O space at 0x3F8.
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"InterfaceType", 1);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoBase", 0x3F8);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoLen", 8);
         },
         true, sim::Space::Io, 0x3F8},
        {"InternalIoWindowIsTranslatedToMemory",
         [] {
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"InterfaceType", 0);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoBase", 0x10000000);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoLen", 0x20);
         },
         true, sim::Space::Memory, 0x10000000},
        {"ActiveKeyInterfaceTypeWins",
         [] {
             // The two keys disagree: the device key says 0, the active key 1. Had the device key
             // decided, the window would land in memory space as in the case before; the expected
             // I/O space shows that the active key is preferred.
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"InterfaceType", 0);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoBase", 0x2F8);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoLen", 8);
             host::RegSetDword(HKEY_LOCAL_MACHINE, kActive, u"InterfaceType", 1);
         },
         true, sim::Space::Io, 0x2F8},
        {"NoWindow", [] { host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"Index", 9); }, false, sim::Space::Memory, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's windows and interface types, which would otherwise mix with
        // this case's. The link to the device key goes with them and has to be written again
        // before the open.
        host::ClearRegistry();
        host::RegSetString(HKEY_LOCAL_MACHINE, kActive, u"Key", kDevice);
        c.setUp();
        HANDLE bus = CreateBusAccessHandle(kActive.c_str());
        ASSERT_NE(bus, nullptr);
        host::BusHandleInfo info;
        ASSERT_TRUE(host::GetBusHandleInfo(bus, &info));
        EXPECT_EQ(info.deviceKeyPath, kDevice);
        EXPECT_EQ(info.located, c.located);
        if (c.located) {
            EXPECT_EQ(info.space, c.space);
            EXPECT_EQ(info.base, c.base);
        }
        CloseBusAccessHandle(bus);
    }
}

TEST_F(BusAccessTest, OpenAndCloseBalance) {
    // Counts are taken relative to this value, so handles open elsewhere do not matter.
    const std::size_t before = host::OpenBusHandleCount();
    HANDLE first = CreateBusAccessHandle(kActive.c_str());
    HANDLE second = CreateBusAccessHandle(kActive.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(host::OpenBusHandleCount(), before + 2);
    CloseBusAccessHandle(first);
    CloseBusAccessHandle(first);  // twice: harmless
    EXPECT_EQ(host::OpenBusHandleCount(), before + 1);
    CloseBusAccessHandle(second);
    EXPECT_EQ(host::OpenBusHandleCount(), before);
    // The closed handle is no longer known, so the query fails and there is no result to receive.
    EXPECT_FALSE(host::GetBusHandleInfo(first, nullptr));
}

TEST_F(BusAccessTest, OpenFailsWithoutAnActiveKeyAndOnInjectedFault) {
    EXPECT_EQ(CreateBusAccessHandle(nullptr), nullptr);
    EXPECT_EQ(CreateBusAccessHandle(u""), nullptr);
    EXPECT_EQ(CreateBusAccessHandle(u"Drivers\\Active\\99"), nullptr);
    // Arms a failure for the next open only: the same call fails once and then succeeds, which
    // shows that the fault was the cause and that it does not linger.
    host::FailNthCall(host::Fault::BusAccessOpen, 1);
    EXPECT_EQ(CreateBusAccessHandle(kActive.c_str()), nullptr);
    HANDLE bus = CreateBusAccessHandle(kActive.c_str());
    EXPECT_NE(bus, nullptr);
    CloseBusAccessHandle(bus);
    // A leading backslash names the same active key.
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"MemBase", 0x40100000);
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"MemLen", 0x30);
    // Finding the window written just above proves that the prefixed path led to the same device
    // key, not merely that some handle came back.
    bus = CreateBusAccessHandle((u"\\" + kActive).c_str());
    ASSERT_NE(bus, nullptr);
    host::BusHandleInfo info;
    ASSERT_TRUE(host::GetBusHandleInfo(bus, &info));
    EXPECT_TRUE(info.located);
    EXPECT_EQ(info.base, 0x40100000u);
    CloseBusAccessHandle(bus);
}

TEST_F(BusAccessTest, D3AndD4TakeTheDevicePowerAwayAndD0ToD2GiveItBack) {
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"MemBase", 0x40200000);
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"MemLen", 0x30);
    RecordingDevice uart{"uart"};
    // Covers the same range as the registry window. That match is how a power request on the
    // handle reaches this device.
    ScopedAttach attach{sim::Space::Memory, 0x40200000, 0x30, &uart};
    ASSERT_TRUE(attach.attached());
    ASSERT_NE(Open(), nullptr);
    // A nonzero value, so that losing it to the power cut can be seen at the end.
    uart.SetRegister(0x0C, 0x03);
    const std::size_t before = host::BusPowerHistory(kDevice).size();

    struct Step {
        CEDEVICE_POWER_STATE state;
        // The list is cumulative, not per step. D1 after D2 repeats {false, true}, meaning that
        // the step made no new call.
        std::vector<bool> powerCalls;  // SetPowered calls so far
    };
    const Step steps[] = {
        {D0, {}},                         // already powered
        {D4, {false}},                    // power removed
        {D3, {false}},                    // still off: no second call
        {D2, {false, true}},              // back on
        {D1, {false, true}},
        {D3, {false, true, false}},
        {D0, {false, true, false, true}},
    };
    // The steps build on each other: whether a call is expected depends on the state the previous
    // step left, so they can't be reordered.
    for (const Step& step : steps) {
        EXPECT_TRUE(SetDevicePowerState(bus_, step.state, nullptr)) << step.state;
        EXPECT_EQ(uart.PowerCalls(), step.powerCalls) << step.state;
        EXPECT_EQ(host::BusPowerState(kDevice), step.state);
    }
    EXPECT_EQ(uart.Register(0x0C), 0u) << "the device lost its registers while unpowered";
    const auto history = host::BusPowerHistory(kDevice);
    ASSERT_EQ(history.size(), before + 7);
    // All seven requests are in the history, including the first D0, the first D3 and D1, which
    // caused no SetPowered call. The history logs requests; the device sees only changes between
    // on and off.
    EXPECT_EQ(std::vector<CEDEVICE_POWER_STATE>(history.begin() + before, history.end()),
              (std::vector<CEDEVICE_POWER_STATE>{D0, D4, D3, D2, D1, D3, D0}));
    // The device key path is matched without regard to case or a leading backslash.
    EXPECT_EQ(host::BusPowerHistory(u"\\DRIVERS\\builtin\\com9").size(), before + 7);
}

TEST_F(BusAccessTest, PowerStateOfAnIoDeviceAndOfADeviceWithoutModel) {
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"InterfaceType", 1);
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoBase", 0x3F8);
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"IoLen", 8);
    ASSERT_NE(Open(), nullptr);
    // No device attached yet: the state is still recorded.
    EXPECT_TRUE(SetDevicePowerState(bus_, D4, nullptr));
    EXPECT_EQ(host::BusPowerState(kDevice), D4);
    RecordingDevice uart{"16550"};
    ScopedAttach attach{sim::Space::Io, 0x3F8, 8, &uart};
    EXPECT_TRUE(SetDevicePowerState(bus_, D0, nullptr));
    // The single call shows that the off state was remembered while no device was attached.
    // Without the earlier D4, D0 would be no change and the list would be empty.
    EXPECT_EQ(uart.PowerCalls(), std::vector<bool>{true});
}

TEST_F(BusAccessTest, PowerStateRefusesBadHandlesAndStates) {
    ASSERT_NE(Open(), nullptr);
    const std::size_t history = host::BusPowerHistory(kDevice).size();
    // Clears any leftover error, so that the code checked next must come from the refused call.
    SetLastError(0);
    EXPECT_FALSE(SetDevicePowerState(nullptr, D0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetDevicePowerState(reinterpret_cast<HANDLE>(0x1234), D0, nullptr));
    // These two values lie just outside D0 to D4, one on each side.
    for (CEDEVICE_POWER_STATE bad : {PwrDeviceUnspecified, PwrDeviceMaximum}) {
        EXPECT_FALSE(SetDevicePowerState(bus_, bad, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Refused requests must not leave an entry in the history.
    EXPECT_EQ(host::BusPowerHistory(kDevice).size(), history);
}

// In spaceIn and spaceOut 1 stands for I/O space and 0 for memory space.
struct TranslationCase {
    const char* name;
    INTERFACE_TYPE interfaceType;
    ULONG spaceIn;
    ULONG spaceOut;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

class Translation : public BusAccessTest, public ::testing::WithParamInterface<TranslationCase> {};

TEST_P(Translation, IsaKeepsIoSpaceEverythingElseYieldsMemory) {
    const TranslationCase& c = GetParam();
    ASSERT_NE(Open(), nullptr);
    PHYSICAL_ADDRESS address{};
    address.QuadPart = 0x3F8;
    PHYSICAL_ADDRESS translated{};
    // A marker that differs from the expected 0x3F8, so a call that reports success without
    // writing its output is noticed.
    translated.QuadPart = 0x55;
    ULONG space = c.spaceIn;
    ASSERT_TRUE(TranslateBusAddr(bus_, c.interfaceType, 0, address, &space, &translated));
    EXPECT_EQ(space, c.spaceOut);
    EXPECT_EQ(translated.QuadPart, 0x3F8);
}

// The lambda turns the case name into the test name's suffix. GoogleTest needs these to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Translation,
                         ::testing::Values(TranslationCase{"Isa", Isa, 1, 1},
                                           TranslationCase{"IsaMemory", Isa, 0, 0},
                                           TranslationCase{"Internal", Internal, 1, 0},
                                           TranslationCase{"Undefined", InterfaceTypeUndefined, 1, 0},
                                           TranslationCase{"Pci", PCIBus, 1, 0},
                                           TranslationCase{"Eisa", Eisa, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusAccessTest, TranslationFailures) {
    ASSERT_NE(Open(), nullptr);
    PHYSICAL_ADDRESS address{};
    address.QuadPart = 0x10000000;
    PHYSICAL_ADDRESS translated = address;
    // Starts as I/O space because a successful Internal translation would change it to 0. Finding
    // 1 afterwards proves that a refused call left the caller's value alone.
    ULONG space = 1;
    EXPECT_FALSE(TranslateBusAddr(nullptr, Internal, 0, address, &space, &translated));
    EXPECT_FALSE(TranslateBusAddr(bus_, Internal, 0, address, nullptr, &translated));
    EXPECT_FALSE(TranslateBusAddr(bus_, Internal, 0, address, &space, nullptr));
    EXPECT_EQ(space, 1u);

    // Taken after the three refusals for null arguments. Of the two calls that follow, one fails
    // by injection and one succeeds, and the difference of 1 shows that only the success is
    // counted.
    const auto count = host::TranslationCount();
    host::FailNthCall(host::Fault::AddressTranslation, 1);
    EXPECT_FALSE(TranslateBusAddr(bus_, Internal, 0, address, &space, &translated));
    EXPECT_EQ(space, 1u);
    EXPECT_TRUE(TranslateBusAddr(bus_, Internal, 0, address, &space, &translated));
    EXPECT_EQ(space, 0u);
    EXPECT_EQ(host::TranslationCount() - count, 1u);
}

}  // namespace
