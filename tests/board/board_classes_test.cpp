// The port factory and the three board classes, brought up from config/handheld.reg through
// COM_Init: class selection, "Enable", clocks, pins, the RS-232 lines, DTR and the RS-232-detected
// notification.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/board/four_wire_port.h"
#include "driver/board/gps_port.h"
#include "driver/board/rs232_port.h"
#include "driver/uart16550/uart_registers.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "host/notifications.h"
#include "host/registry_access.h"
#include "tests/board/board_boot.h"
#include "tests/board/board_test_util.h"

namespace {

using board_test::BoardBoot;
using board_test::DeviceKeyPath;
using board_test::WaitUntil;

enum class PortClass { Generic, Rs232, FourWire, Gps };

// A null port also comes out as Generic, because dynamic_cast of null is null. So an expected
// Generic does not prove that the port exists; that needs its own check.
PortClass ClassOf(UartPort* port) {
    if (dynamic_cast<Rs232Port*>(port) != nullptr) return PortClass::Rs232;
    if (dynamic_cast<FourWirePort*>(port) != nullptr) return PortClass::FourWire;
    if (dynamic_cast<GpsPort*>(port) != nullptr) return PortClass::Gps;
    return PortClass::Generic;
}

class BoardClassesTest : public ::testing::Test {
protected:
    // Faults and notifications are kept by the host layer, outside the fixture, so what an earlier
    // test left must go before this one counts anything. Faults are reset again afterwards so that
    // none reaches the next test.
    void SetUp() override {
        host::ResetFaults();
        host::ClearNotifications();
    }
    void TearDown() override { host::ResetFaults(); }
};

struct FactoryCase {
    const char* label;
    int com;
    std::optional<DWORD> index;  // replaces the key's "DeviceArrayIndex"
    PortClass expected;
    int clockBit;  // -1: none
};

class FactoryTest : public BoardClassesTest, public ::testing::WithParamInterface<FactoryCase> {};

TEST_P(FactoryTest, IndexSelectsTheClass) {
    const FactoryCase& c = GetParam();
    BoardBoot boot;
    // BoardBoot has loaded the registry in its constructor, so changes to the keys go in after it
    // and before Init.
    if (c.index) host::RegSetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(c.com), u"DeviceArrayIndex", *c.index);
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Corvane", u"ConfigGPS", 2);  // no detection for the GPS port
    ASSERT_NE(boot.Init(c.com), 0u);
    UartPort* port = boot.Port(c.com);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(ClassOf(port), c.expected);
    // The board classes share BoardUartPort as a base and the generic port must not have it. This
    // also catches a board class unknown to ClassOf, which would call it Generic.
    EXPECT_EQ(dynamic_cast<BoardUartPort*>(port) != nullptr, c.expected != PortClass::Generic);
    // Generic cases carry -1 and skip the teardown checks. Deinit destroys the port, so the checks
    // that use it come first.
    if (c.clockBit >= 0) {
        EXPECT_TRUE(boot.hw().Clocks().ClockEnabled(c.clockBit));
        boot.Deinit(c.com);
        // Destroyed board ports leave their clock off and nothing mapped.
        EXPECT_FALSE(boot.hw().Clocks().ClockEnabled(c.clockBit));
        EXPECT_EQ(host::LiveMappingCount(), 0u);
    }
}

// Only the Index131 row overwrites the index; the other rows run with what the registry file gives
// their port. 131, one past the last board index, must fall back to the generic class.
INSTANTIATE_TEST_SUITE_P(
    Indexes, FactoryTest,
    ::testing::Values(FactoryCase{"Index0", 4, std::nullopt, PortClass::Generic, -1},
                      FactoryCase{"Index131", 4, 131, PortClass::Generic, -1},
                      FactoryCase{"Index1MemorySpace", 5, std::nullopt, PortClass::Generic, -1},
                      FactoryCase{"Index128", 1, std::nullopt, PortClass::Rs232, 22},
                      FactoryCase{"Index129", 3, std::nullopt, PortClass::FourWire, 21},
                      FactoryCase{"Index130", 2, std::nullopt, PortClass::Gps, 23}),
    [](const auto& info) { return std::string(info.param.label); });

struct DisabledCase {
    const char* label;
    int com;
    unsigned clockBit;
};

class EnableZeroTest : public BoardClassesTest, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(EnableZeroTest, NoPortAndClockLeftOff) {
    BoardBoot boot;
    host::RegSetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(GetParam().com), u"Enable", 0);
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Corvane", u"ConfigGPS", 2);
    // Set through the model first, so that finding it still true below shows the driver left it
    // alone. The setter itself must not count as a bus write, since BusWrites is expected to be 0.
    boot.hw().Status().SetGpsPresent(true);
    EXPECT_EQ(boot.Init(GetParam().com), 0u);
    EXPECT_FALSE(boot.hw().Clocks().ClockEnabled(GetParam().clockBit));
    EXPECT_TRUE(boot.hw().PinConfig().Writes().empty());
    EXPECT_EQ(host::LiveMappingCount(), 0u);
    // The GPS port gives up before the status word or the receiver.
    EXPECT_TRUE(boot.hw().Status().GpsPresent());
    EXPECT_EQ(boot.hw().Status().BusWrites(), 0u);
    EXPECT_EQ(boot.hw().Gps().PowerOns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, EnableZeroTest,
                         ::testing::Values(DisabledCase{"Rs232", 1, 22}, DisabledCase{"FourWire", 3, 21},
                                           DisabledCase{"Gps", 2, 23}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BoardClassesTest, DefaultHandheldPortsComeUpFromTheRegistry) {
    BoardBoot boot;
    // The order counts: COM1 before COM3 puts the RS-232 pin writes ahead of the four-wire ones in
    // the list compared below. COM2, the GPS port, is not started here.
    for (int com : {1, 3, 4, 5}) {
        EXPECT_NE(boot.Init(com), 0u) << "COM" << com;
    }
    EXPECT_EQ(ClassOf(boot.Port(1)), PortClass::Rs232);
    EXPECT_EQ(ClassOf(boot.Port(3)), PortClass::FourWire);
    EXPECT_EQ(ClassOf(boot.Port(4)), PortClass::Generic);
    EXPECT_EQ(ClassOf(boot.Port(5)), PortClass::Generic);
    // The board ports asked for their system interrupts and wrote them back.
    for (int com : {1, 3}) {
        // The system interrupt is read from the port's own key, where Init must have stored it,
        // and the controller then tells which IRQ it stands for: 22 for COM1, 21 for COM3.
        const auto sysIntr = host::RegGetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(com), u"SysIntr");
        ASSERT_TRUE(sysIntr.has_value());
        EXPECT_EQ(host::InterruptController::Instance().IrqOf(*sysIntr), com == 1 ? 22u : 21u);
        EXPECT_TRUE(host::InterruptController::Instance().IsBound(*sysIntr));
    }
    EXPECT_TRUE(boot.hw().Clocks().ClockEnabled(22));
    EXPECT_TRUE(boot.hw().Clocks().ClockEnabled(21));
    // RS-232 pins, then the four-wire pins, each in order.
    const std::vector<sim::PinConfigBlock::RegisterWrite> expected = {
        {0x4F4, 0x82C1}, {0x4F8, 0xA641}, {0x4FC, 0xA2C1}, {0x510, 0xA641}, {0x500, 0xA2C1},
        {0x504, 0xA2C1}, {0x50C, 0xA641}, {0x508, 0x82A1}, {0x518, 0xA640}, {0x66C, 0xA640},
        {0x62C, 0x9EC1}, {0x630, 0xBE41}, {0x634, 0xBEC1}, {0x628, 0xBE41},
    };
    // Compares the full list, so a swapped order, a repeated write or a write from the generic
    // ports COM4 and COM5 fails as well.
    EXPECT_EQ(boot.hw().PinConfig().Writes(), expected);
    // Only the pin block is released after use; the ports keep their three windows each.
    EXPECT_EQ(host::LiveMappingsOf(sim::board::kPinConfigBase, sim::board::kPinConfigLength), 0u);
}

// ---- RS-232 lines ----

struct LinesCase {
    // Nonzero keeps GPIO 84 high while the port is closed; with 0 it is high only while the port
    // is open.
    DWORD transAlwaysOn;
    // 1 makes GPIO 126 follow DTR while the port is open, 2 holds it high from open to close, and
    // 0 and 3 leave it low.
    DWORD linkRi;
};

class Rs232LinesBootTest : public BoardClassesTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(Rs232LinesBootTest, TransceiverAndRingIndicatorFollowTheSettings) {
    const LinesCase& c = GetParam();
    BoardBoot boot;
    host::RegSetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(1), u"TransAlwaysOn", c.transAlwaysOn);
    host::RegSetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(1), u"LinkRI", c.linkRi);
    ASSERT_NE(boot.Init(1), 0u);
    sim::GpioController& gpio = boot.hw().Gpio();
    const bool always = c.transAlwaysOn != 0;
    EXPECT_TRUE(gpio.IsOutput(84));
    EXPECT_TRUE(gpio.IsOutput(126));
    EXPECT_EQ(gpio.Level(84), always);
    EXPECT_FALSE(gpio.Level(126));

    const DWORD_PTR handle = boot.Open(1);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(gpio.Level(84));
    EXPECT_EQ(gpio.Level(126), c.linkRi == 2);

    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, nullptr));
    // With LinkRI 1 the pin is low after open, high after set and low after clear; with 2 it is
    // high at all three points. The UART's own DTR bit, 0x01 in MCR, must be set here whatever the
    // setting.
    EXPECT_EQ(gpio.Level(126), c.linkRi == 1 || c.linkRi == 2);
    EXPECT_EQ(boot.hw().Uart(1).State().mcr & 0x01, 0x01);
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_CLR_DTR, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(gpio.Level(126), c.linkRi == 2);
    // DTR goes up again so that the close below has something to lower; otherwise the LinkRI 1
    // case would find the pin low already.
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, nullptr));

    boot.Close(handle);  // "DtrAuto" lowers DTR as well
    EXPECT_EQ(gpio.Level(84), always);
    EXPECT_FALSE(gpio.Level(126));

    // The levels above are samples at chosen moments. The history also shows a short pulse in
    // between, which settings 0 and 3 must not cause.
    const std::vector<bool> history = boot.hw().RingIndicatorLinkHistory();
    if (c.linkRi != 1 && c.linkRi != 2) {
        for (bool level : history) EXPECT_FALSE(level);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Rs232LinesBootTest,
                         ::testing::Values(LinesCase{0, 0}, LinesCase{0, 1}, LinesCase{0, 2}, LinesCase{0, 3},
                                           LinesCase{1, 0}, LinesCase{1, 1}, LinesCase{1, 2}, LinesCase{1, 3}),
                         [](const auto& info) {
                             return "TransAlwaysOn" + std::to_string(info.param.transAlwaysOn) + "LinkRI" +
                                    std::to_string(info.param.linkRi);
                         });

// The RS-232 port keeps its unit running while closed, from post-initialisation on and again after
// every close, so that it goes on watching for a cable.
TEST_F(BoardClassesTest, Rs232UnitRunsWhileClosed) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(1), 0u);
    EXPECT_EQ(boot.hw().Uart(1).State().ier & 0x50, 0x50);
    for (int cycle = 0; cycle < 2; ++cycle) {
        const DWORD_PTR handle = boot.Open(1);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(boot.hw().Uart(1).State().ier & 0x50, 0x50);
        boot.Close(handle);
        // After a close bit 0x08 is wanted too. In a 16550 IER it enables the modem status
        // interrupt, which the closed port needs to notice a change of DSR.
        EXPECT_EQ(boot.hw().Uart(1).State().ier & 0x58, 0x58) << "cycle " << cycle;
    }
    // The other board ports switch their unit off at close.
    ASSERT_NE(boot.Init(3), 0u);
    const DWORD_PTR handle = boot.Open(3);
    ASSERT_NE(handle, 0u);
    boot.Close(handle);
    EXPECT_EQ(boot.hw().Uart(3).State().ier & 0x50, 0);
}

// Teardown of a board port lowers DTR, RTS and OUT2 before its registers go.
TEST_F(BoardClassesTest, TeardownDropsTheModemLines) {
    for (int com : {1, 3}) {
        SCOPED_TRACE(com);
        BoardBoot boot;
        ASSERT_NE(boot.Init(com), 0u);
        const DWORD_PTR handle = boot.Open(com);
        ASSERT_NE(handle, 0u);
        for (DWORD code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_RTS}) {
            ASSERT_TRUE(COM_IOControl(handle, code, nullptr, 0, nullptr, 0, nullptr));
        }
        // DTR is left out here because the four-wire port accepts the request without driving its
        // bit, as SetDtrTest shows. RTS is 0x02 and OUT2 0x08, together 0x0A; the final mask 0x0B
        // adds DTR's 0x01.
        ASSERT_EQ(boot.hw().Uart(com).State().mcr & 0x0A, 0x0A);  // RTS and OUT2 up
        boot.Close(handle);
        boot.Deinit(com);
        // The UART model belongs to the handheld, not to the port, so its registers can still be
        // read after Deinit.
        EXPECT_EQ(boot.hw().Uart(com).State().mcr & 0x0B, 0) << "DTR, RTS or OUT2 left up";
    }
}

struct DtrCase {
    const char* label;
    int com;
    bool drivesMcr;
};

class SetDtrTest : public BoardClassesTest, public ::testing::WithParamInterface<DtrCase> {};

TEST_P(SetDtrTest, OnlyTheRs232PortDrivesDtr) {
    BoardBoot boot;
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Corvane", u"ConfigGPS", 2);
    ASSERT_NE(boot.Init(GetParam().com), 0u);
    UartPort* port = boot.Port(GetParam().com);
    sim::UartModel& uart = boot.hw().Uart(GetParam().com);
    // Taken after Init, so that what Init does to MCR is not put down to SetDtr. For ports that do
    // not drive DTR the bit must equal this value after both calls.
    const std::uint8_t before = uart.State().mcr;
    EXPECT_NE(port->SetDtr(TRUE), FALSE);
    EXPECT_EQ(uart.State().mcr & 0x01, GetParam().drivesMcr ? 0x01 : (before & 0x01));
    EXPECT_NE(port->SetDtr(FALSE), FALSE);
    EXPECT_EQ(uart.State().mcr & 0x01, GetParam().drivesMcr ? 0x00 : (before & 0x01));
}

INSTANTIATE_TEST_SUITE_P(Classes, SetDtrTest,
                         ::testing::Values(DtrCase{"Rs232", 1, true}, DtrCase{"FourWire", 3, false},
                                           DtrCase{"Gps", 2, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- RS-232-detected notification ----

struct DetectCase {
    const char* label;
    std::optional<std::u16string> cnct;  // nullopt: no "ControlPanel\Comm" key
    DWORD transAlwaysOn;
    bool open;
    bool fall;  // lower DSR again after raising it
    // Notifications wanted over the whole case, counted from just before DSR rises.
    std::size_t expected;
};

class Rs232DetectTest : public BoardClassesTest, public ::testing::WithParamInterface<DetectCase> {
protected:
    // Waits until the interrupt thread has read the modem change and finished with it.
    static bool ModemChangeHandled(sim::UartModel& uart, DWORD sysIntr) {
        // Reading MSR clears its four low change bits, so zero means the change has been read. The
        // interrupt thread may still be busy with the notification then, so the count is only
        // checked once the interrupt is out of service as well.
        return WaitUntil([&] {
            return (uart.State().msr & 0x0F) == 0 && !host::InterruptController::Instance().IsInService(sysIntr);
        });
    }
};

TEST_P(Rs232DetectTest, NotifiesWhenDsrRisesOnTheClosedPort) {
    const DetectCase& c = GetParam();
    BoardBoot boot;
    if (c.cnct) {
        host::RegSetString(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct", *c.cnct);
    } else {
        // Deleted rather than just not written, because the loaded registry may hold the key.
        host::RegDeleteTree(HKEY_CURRENT_USER, u"ControlPanel\\Comm");
    }
    host::RegSetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(1), u"TransAlwaysOn", c.transAlwaysOn);
    sim::ScriptedPeer& peer = boot.hw().ConnectScriptedPeer(1, sim::Settings(115200));
    ASSERT_NE(boot.Init(1), 0u);
    if (c.open) { ASSERT_NE(boot.Open(1), 0u); }
    const auto sysIntr = host::RegGetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(1), u"SysIntr");
    ASSERT_TRUE(sysIntr.has_value());
    sim::UartModel& uart = boot.hw().Uart(1);
    // Drops whatever Init may have raised, so that the count starts with the DSR change.
    host::ClearNotifications();

    peer.SetModemLine(sim::ModemSignal::Dsr, true);
    ASSERT_TRUE(ModemChangeHandled(uart, *sysIntr));
    // Kept to tell the edges apart: if the notification came with the fall instead of the rise,
    // the total could still be 1, but it would differ from this count.
    const std::size_t afterRise = host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED);
    if (c.fall) {
        peer.SetModemLine(sim::ModemSignal::Dsr, false);
        ASSERT_TRUE(ModemChangeHandled(uart, *sysIntr));
    }
    EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), c.expected);
    if (c.fall) { EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), afterRise); }
    for (const host::Notification& n : host::Notifications()) EXPECT_FALSE(n.hasCommandLine);
}

// Cable detection goes on across open/close cycles: a DSR rise on the closed port notifies every
// time, not only before the first open.
TEST_F(Rs232DetectTest, NotifiesAfterEveryClose) {
    BoardBoot boot;
    host::RegSetString(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct", u"Serial");
    sim::ScriptedPeer& peer = boot.hw().ConnectScriptedPeer(1, sim::Settings(115200));
    ASSERT_NE(boot.Init(1), 0u);
    const auto sysIntr = host::RegGetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(1), u"SysIntr");
    ASSERT_TRUE(sysIntr.has_value());
    sim::UartModel& uart = boot.hw().Uart(1);
    host::ClearNotifications();
    for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        const DWORD_PTR handle = boot.Open(1);
        ASSERT_NE(handle, 0u);
        boot.Close(handle);
        peer.SetModemLine(sim::ModemSignal::Dsr, true);
        ASSERT_TRUE(ModemChangeHandled(uart, *sysIntr));
        // Each cycle must add exactly one notification, so the count equals the cycle number: 1,
        // 2, 3.
        EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), cycle);
        // DSR has to be low again before the next round, or raising it would be no change. Waiting
        // for the fall to be handled keeps it out of the next cycle.
        peer.SetModemLine(sim::ModemSignal::Dsr, false);
        ASSERT_TRUE(ModemChangeHandled(uart, *sysIntr));
    }
}

std::vector<DetectCase> DetectCases() {
    std::vector<DetectCase> cases;
    // Each row runs with the transceiver setting 0 and 1 and expects the same count from both,
    // which makes 14 cases from 7 rows.
    for (DWORD tao : {0u, 1u}) {
        cases.push_back({"Serial", u"Serial", tao, false, false, 1});
        cases.push_back({"SerialThenFall", u"Serial", tao, false, true, 1});
        cases.push_back({"SerialOpen", u"Serial", tao, true, false, 0});
        cases.push_back({"Usb", u"USB", tao, false, false, 0});
        cases.push_back({"UsbDefault", u"`USB Default", tao, false, false, 0});
        // Must notify although it begins with "USB", so a driver that compared only the prefix
        // would fail here.
        cases.push_back({"UsbLonger", u"USB2", tao, false, false, 1});
        cases.push_back({"KeyMissing", std::nullopt, tao, false, false, 0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Rs232DetectTest, ::testing::ValuesIn(DetectCases()), [](const auto& info) {
    // The setting is part of the name because each label occurs twice, and gtest needs unique
    // names within a suite.
    return std::string(info.param.label) + "TransAlwaysOn" + std::to_string(info.param.transAlwaysOn);
});

}  // namespace
