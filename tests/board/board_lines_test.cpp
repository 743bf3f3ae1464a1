// GPIO, pin-configuration and clock helpers of the board classes, on the simulated processor
// blocks alone.
#include <gtest/gtest.h>

#include <vector>

#include "driver/board/board_gpio.h"
#include "driver/board/four_wire_port.h"
#include "driver/board/gps_port.h"
#include "driver/board/rs232_port.h"
#include "driver/port_manager/port_device.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "sim/board_map.h"
#include "sim/bus.h"
#include "sim/clock_unit.h"
#include "sim/gpio_controller.h"
#include "sim/pin_config_block.h"

namespace sim {
// These operators sit in namespace sim, not in the test's own, because argument-dependent lookup
// must find them from inside the comparison of std::vector and the printing of GoogleTest.
inline bool operator==(const GpioController::RegisterWrite& a, const GpioController::RegisterWrite& b) {
    return a.offset == b.offset && a.value == b.value;
}
inline std::ostream& operator<<(std::ostream& out, const GpioController::RegisterWrite& w) {
    return out << "{0x" << std::hex << w.offset << ", 0x" << w.value << std::dec << "}";
}
inline std::ostream& operator<<(std::ostream& out, const PinConfigBlock::RegisterWrite& w) {
    return out << "{0x" << std::hex << w.offset << ", 0x" << w.value << std::dec << "}";
}
}  // namespace sim

namespace {

using GpioWrite = sim::GpioController::RegisterWrite;
using PinWrite = sim::PinConfigBlock::RegisterWrite;

// The number in each name is the first GPIO of the 32-line bank that the register serves.
constexpr std::uint32_t kSet64 = 0x020, kClear64 = 0x02C, kSet96 = 0x118, kClear96 = 0x124;
constexpr std::uint32_t kDirOut64 = 0x408, kDirOut96 = 0x40C, kDirIn96 = 0x42C;
// A line's bit is its number less the start of its bank: 84 - 64 = 20, and 126 - 96 = 30.
constexpr std::uint32_t kBit84 = 1u << 20, kBit105 = 1u << 9, kBit106 = 1u << 10, kBit107 = 1u << 11,
                        kBit126 = 1u << 30;

// The processor blocks on the bus, and a board port object whose GPIO window is mapped, without
// any UART behind it.
class BoardLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ResetFaults();
        auto& bus = sim::Bus::Instance();
        bus.Attach(sim::Space::Memory, sim::board::kGpioBase, sim::board::kGpioLength, &gpio);
        bus.Attach(sim::Space::Memory, sim::board::kClockUnitBase, sim::board::kClockUnitLength, &clock);
        bus.Attach(sim::Space::Memory, sim::board::kPinConfigBase, sim::board::kPinConfigLength, &pins);
        device.enabled = 1;
    }
    void TearDown() override {
        // The bus is a singleton that was given pointers to this fixture's members, so they are
        // detached before they are destroyed.
        auto& bus = sim::Bus::Instance();
        bus.Detach(&gpio);
        bus.Detach(&clock);
        bus.Detach(&pins);
        host::ResetFaults();
    }

    // Gives the port the GPIO window that the helpers write through and clears the log, so a test
    // sees just the writes made after this call. A failed ASSERT_NE leaves only this function.
    template <typename Port>
    void MapGpio(Port& port) {
        port.gpioWindow = board::MapPhysical(board::kGpioPhysical, board::kGpioLength);
        ASSERT_NE(port.gpioWindow, nullptr);
        gpio.ClearLog();
    }

    std::size_t LivePinMappings() const {
        return host::LiveMappingsOf(sim::board::kPinConfigBase, sim::board::kPinConfigLength);
    }

    sim::GpioController gpio;
    sim::ClockUnit clock;
    sim::PinConfigBlock pins;
    PortDevice device{};
};

TEST_F(BoardLinesTest, Rs232PinValuesInOrder) {
    Rs232Port port(nullptr, &device, nullptr);
    MapGpio(port);
    EXPECT_TRUE(InitRs232Lines(&port));
    const std::vector<PinWrite> expected = {
        {0x4F4, 0x82C1}, {0x4F8, 0xA641}, {0x4FC, 0xA2C1}, {0x510, 0xA641}, {0x500, 0xA2C1},
        {0x504, 0xA2C1}, {0x50C, 0xA641}, {0x508, 0x82A1}, {0x518, 0xA640}, {0x66C, 0xA640},
    };
    EXPECT_EQ(pins.Writes(), expected);
    EXPECT_EQ(LivePinMappings(), 0u);
}

TEST_F(BoardLinesTest, FourWirePinValuesInOrder) {
    EXPECT_TRUE(InitFourWireLines());
    const std::vector<PinWrite> expected = {{0x62C, 0x9EC1}, {0x630, 0xBE41}, {0x634, 0xBEC1}, {0x628, 0xBE41}};
    EXPECT_EQ(pins.Writes(), expected);
    EXPECT_EQ(LivePinMappings(), 0u);
}

TEST_F(BoardLinesTest, GpsLinesSwitchReceiverOffThenConfigurePins) {
    GpsPort port(nullptr, &device, nullptr);
    MapGpio(port);
    EXPECT_TRUE(InitGpsLines(&port));
    const std::vector<PinWrite> expectedPins = {{0x620, 0xA640}, {0x624, 0x82C1}, {0x618, 0xA2C0}, {0x61C, 0xC740}};
    EXPECT_EQ(pins.Writes(), expectedPins);
    const std::vector<GpioWrite> expectedGpio = {
        {kClear96, kBit107}, {kSet96, kBit106},                          // receiver off
        {kDirOut96, kBit107}, {kDirOut96, kBit106}, {kDirIn96, kBit105},  // directions
    };
    EXPECT_EQ(gpio.Writes(), expectedGpio);
    EXPECT_TRUE(gpio.IsOutput(106));
    EXPECT_TRUE(gpio.IsOutput(107));
    EXPECT_FALSE(gpio.IsOutput(105));
    EXPECT_TRUE(gpio.Level(106));
    EXPECT_EQ(LivePinMappings(), 0u);
}

// Power is switched by GPIO 106, which is low when on, and by the lowest bit of pin register
// 0x620: 0xA641 for on, 0xA640 for off. Switching off also lowers 107, while switching on leaves
// it as it was.
TEST_F(BoardLinesTest, GpsModulePowerOnAndOff) {
    GpsPort port(nullptr, &device, nullptr);
    MapGpio(port);
    InitGpsLines(&port);
    // GPIO 107 high beforehand, to see that switching on leaves it alone.
    gpio.Write(kSet96, 4, kBit107);
    gpio.ClearLog();
    pins.ClearLog();

    SetGpsModulePower(&port, TRUE);
    EXPECT_EQ(pins.Writes(), (std::vector<PinWrite>{{0x620, 0xA641}}));
    EXPECT_EQ(gpio.Writes(), (std::vector<GpioWrite>{{kClear96, kBit106}}));
    EXPECT_FALSE(gpio.Level(106));
    EXPECT_TRUE(gpio.Level(107));

    gpio.ClearLog();
    pins.ClearLog();
    SetGpsModulePower(&port, FALSE);
    EXPECT_EQ(pins.Writes(), (std::vector<PinWrite>{{0x620, 0xA640}}));
    EXPECT_EQ(gpio.Writes(), (std::vector<GpioWrite>{{kClear96, kBit107}, {kSet96, kBit106}}));
    EXPECT_TRUE(gpio.Level(106));
    EXPECT_FALSE(gpio.Level(107));
    EXPECT_EQ(LivePinMappings(), 0u);
}

struct Rs232LinesCase {
    DWORD transAlwaysOn;
    bool transceiverHigh;
};

// Checks the GPIO writes of InitRs232Lines in order: each line gets its level first and its
// direction second, so it drives the right level from the moment it becomes an output.
class Rs232LinesTest : public BoardLinesTest, public ::testing::WithParamInterface<Rs232LinesCase> {};

TEST_P(Rs232LinesTest, RingIndicatorLowAndTransceiverPerSetting) {
    device.transAlwaysOn = GetParam().transAlwaysOn;
    Rs232Port port(nullptr, &device, nullptr);
    MapGpio(port);
    InitRs232Lines(&port);
    const std::vector<GpioWrite> expected = {
        {kClear96, kBit126},
        {kDirOut96, kBit126},
        {GetParam().transceiverHigh ? kSet64 : kClear64, kBit84},
        {kDirOut64, kBit84},
    };
    EXPECT_EQ(gpio.Writes(), expected);
    EXPECT_FALSE(gpio.Level(126));
    EXPECT_EQ(gpio.Level(84), GetParam().transceiverHigh);
}

// The value 7 shows that a nonzero setting other than 1 also counts as on.
INSTANTIATE_TEST_SUITE_P(TransAlwaysOn, Rs232LinesTest,
                         ::testing::Values(Rs232LinesCase{0, false}, Rs232LinesCase{1, true},
                                           Rs232LinesCase{7, true}));

// A pin-configuration block that cannot be mapped is not written through: the helpers have no
// failure path, so they skip the block and go on with the GPIO lines.
TEST_F(BoardLinesTest, UnmappablePinBlockIsSkipped) {
    GpsPort port(nullptr, &device, nullptr);
    // Must come before the fault is switched on, since it needs a mapping of its own.
    MapGpio(port);
    // Earlier tests may have raised these counters, so the checks compare with a baseline rather
    // than with zero.
    const auto before = host::MappingStats();
    const auto strays = sim::Bus::Instance().StrayAccesses();
    host::FailAllCalls(host::Fault::Mapping, true);
    EXPECT_TRUE(InitFourWireLines());
    EXPECT_TRUE(InitGpsLines(&port));
    SetGpsModulePower(&port, TRUE);
    host::FailAllCalls(host::Fault::Mapping, false);

    EXPECT_TRUE(pins.Writes().empty());
    EXPECT_FALSE(gpio.Writes().empty());  // the GPIO lines were still set
    // SetGpsModulePower ran last and with power on, so 106 ends low although InitGpsLines had
    // raised it.
    EXPECT_FALSE(gpio.Level(106));
    const auto after = host::MappingStats();
    // When mapping fails, the helpers must skip the register write and the unmapping alike; either
    // one would raise a counter here.
    EXPECT_EQ(after.unmappedAccesses, before.unmappedAccesses);
    EXPECT_EQ(after.badUnmaps, before.badUnmaps);
    EXPECT_EQ(sim::Bus::Instance().StrayAccesses(), strays);
}

struct ClockCase {
    const char* label;
    std::uint32_t initial;
    DWORD bit;
    DWORD on;
    std::uint32_t expected;
};

// Checks the update of the clock enable register: its result, and that processor interrupts are
// masked once around it, so that an interrupt can't change the register between read and write.
class ClockEnableTest : public BoardLinesTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockEnableTest, BitArithmeticUnderProcessorMask) {
    const ClockCase& c = GetParam();
    clock.SetClockEnable(c.initial);
    volatile ULONG* window = board::MapPhysical(board::kClockPhysical, board::kClockLength);
    ASSERT_NE(window, nullptr);

    bool maskedDuringWrite = false;
    // The callback runs on the register write itself, the moment at which the mask has to be in
    // force. It captures a local by reference, so Unsubscribe must come before the test returns.
    const int id = clock.Subscribe([&](std::uint32_t, std::uint32_t) {
        maskedDuringWrite = host::ProcessorInterruptCounters().masked;
    });
    const auto before = host::ProcessorInterruptCounters();
    // The offset is in bytes but the window counts 4-byte words, hence the division.
    board::SetClockEnableBit(window + board::kClockEnableOffset / 4, c.bit, c.on);
    const auto after = host::ProcessorInterruptCounters();
    clock.Unsubscribe(id);
    board::UnmapPhysical(window, board::kClockLength);

    EXPECT_EQ(clock.ClockEnable(), c.expected);
    EXPECT_TRUE(maskedDuringWrite);
    EXPECT_EQ(after.disables, before.disables + 1);
    EXPECT_EQ(after.restores, before.restores + 1);
    EXPECT_FALSE(after.masked);
}

// Bits 31, 5 and 0 (0x80000021) are added to the old value, but the chosen bit has the last word:
// turning on 23 from zero gives 0x80800021, while clearing 5 from zero gives 0x80000001. Only 1
// turns a bit on; with 2, bit 21 is cleared from 0x00E00000, which gives 0x80C00021.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockEnableTest,
    ::testing::Values(ClockCase{"Bit23OnFromZero", 0, 23, 1, 0x80800021u},
                      ClockCase{"Bit23OffFromAllSet", 0xFFFFFFFFu, 23, 0, 0xFF7FFFFFu},
                      ClockCase{"Bit22OnKeepsOthers", 0x00200000u, 22, 1, 0x80600021u},
                      ClockCase{"OnOtherThanOneDisables", 0x00E00000u, 21, 2, 0x80C00021u},
                      ClockCase{"ClearingBit5StillClears", 0, 5, 0, 0x80000001u}),
    [](const auto& info) { return std::string(info.param.label); });

// A null register must be caught before interrupts are masked, so neither the mask nor the clock
// block is touched.
TEST_F(BoardLinesTest, ClockEnableWithNullRegisterDoesNothing) {
    const auto before = host::ProcessorInterruptCounters();
    board::SetClockEnableBit(nullptr, 22, 1);
    EXPECT_EQ(host::ProcessorInterruptCounters().disables, before.disables);
    EXPECT_TRUE(clock.ClockEnableWrites().empty());
}

}  // namespace
