/*
 * Drives a simulated GPIO controller through its register offsets and checks the levels,
 * directions, edge latches and observer calls that follow. Tests of the general rules run once per
 * bank from a table of offsets; the later ones use the fixed offsets and lines of the board. Each
 * test builds its own controller, so no state passes between them. A line shows its latch while it
 * is an output and the level driven from outside while it is an input, so a latch store is visible
 * only after a direction store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "sim/gpio_controller.h"

namespace {

using sim::GpioController;

// Register offsets of one bank.
struct BankRegs {
    unsigned bank;
    std::uint32_t level, direction, set, clear, dirSet, dirClear, riseEnable, edgeStatus;
};

// The offsets are listed because no single step fits all of them: banks 0 to 2 lie 4 bytes apart,
// but most of bank 3 starts again at 0x100. Only the direction set and clear registers run evenly
// through all four banks.
const BankRegs kBanks[] = {
    {0, 0x000, 0x00C, 0x018, 0x024, 0x400, 0x420, 0x030, 0x048},
    {1, 0x004, 0x010, 0x01C, 0x028, 0x404, 0x424, 0x034, 0x04C},
    {2, 0x008, 0x014, 0x020, 0x02C, 0x408, 0x428, 0x038, 0x050},
    {3, 0x100, 0x10C, 0x118, 0x124, 0x40C, 0x42C, 0x130, 0x148},
};

class GpioBankTest : public ::testing::TestWithParam<BankRegs> {
protected:
    GpioController gpio;
    unsigned Line(unsigned bit) const { return GetParam().bank * 32 + bit; }
};

TEST_P(GpioBankTest, SetAndClearChangeOnlyTheLinesWhoseBitsAreOne) {
    const BankRegs& r = GetParam();
    // All lines become outputs first, since the level register would not show the latch of an
    // input.
    gpio.Write(r.dirSet, 4, 0xFFFFFFFFu);
    // The value covers bits 0, 10 and 20. Bit 31 is added next and bit 10 is then cleared, leaving
    // 0x80100001.
    gpio.Write(r.set, 4, 0x00100401u);
    EXPECT_EQ(gpio.Read(r.level, 4), 0x00100401u);
    gpio.Write(r.set, 4, 0x80000000u);
    EXPECT_EQ(gpio.Read(r.level, 4), 0x80100401u) << "a set must not clear other lines";
    gpio.Write(r.clear, 4, 0x00000400u);
    EXPECT_EQ(gpio.Read(r.level, 4), 0x80100001u) << "a clear must not touch other lines";
    EXPECT_TRUE(gpio.Level(Line(31)));
    EXPECT_FALSE(gpio.Level(Line(10)));
    // Set and clear registers are write-only.
    EXPECT_EQ(gpio.Read(r.set, 4), 0u);
    EXPECT_EQ(gpio.Read(r.clear, 4), 0u);
}

TEST_P(GpioBankTest, DirectionSetAndClearAreSeenInTheDirectionRegister) {
    const BankRegs& r = GetParam();
    gpio.Write(r.dirSet, 4, 0x00000600u);
    EXPECT_EQ(gpio.Read(r.direction, 4), 0x00000600u);
    EXPECT_TRUE(gpio.IsOutput(Line(9)));
    EXPECT_TRUE(gpio.IsOutput(Line(10)));
    gpio.Write(r.dirClear, 4, 0x00000200u);
    EXPECT_EQ(gpio.Read(r.direction, 4), 0x00000400u);
    EXPECT_FALSE(gpio.IsOutput(Line(9)));
    // The plain direction register is read/write as a whole.
    gpio.Write(r.direction, 4, 0x0000F000u);
    EXPECT_EQ(gpio.Read(r.direction, 4), 0x0000F000u);
    EXPECT_FALSE(gpio.IsOutput(Line(10)));
}

TEST_P(GpioBankTest, LevelIsTheLatchForOutputsAndTheDrivenLevelForInputs) {
    const BankRegs& r = GetParam();
    // A latch written while the line is an input shows only once it becomes an output.
    gpio.Write(r.set, 4, 1u << 5);
    EXPECT_TRUE(gpio.OutputLatch(Line(5)));
    EXPECT_FALSE(gpio.Level(Line(5)));
    gpio.Write(r.dirSet, 4, 1u << 5);
    EXPECT_TRUE(gpio.Level(Line(5)));
    // Driving an output pin from outside does not change what it shows.
    gpio.DriveInput(Line(5), false);
    EXPECT_TRUE(gpio.Level(Line(5)));
    // Back to input: the driven level shows.
    gpio.DriveInput(Line(5), true);
    gpio.Write(r.dirClear, 4, 1u << 5);
    EXPECT_TRUE(gpio.Level(Line(5)));
    // The latch is still high from the start of the test, so only driving the pin low proves that
    // the level now comes from outside.
    gpio.DriveInput(Line(5), false);
    EXPECT_FALSE(gpio.Level(Line(5)));
    EXPECT_EQ(gpio.Read(r.level, 4) & (1u << 5), 0u);
}

TEST_P(GpioBankTest, LevelRegisterIgnoresWrites) {
    const BankRegs& r = GetParam();
    gpio.Write(r.level, 4, 0xFFFFFFFFu);
    // With no line driven and all of them inputs, the level stays 0; the direction is read too, in
    // case the store had landed there.
    EXPECT_EQ(gpio.Read(r.level, 4), 0u);
    EXPECT_EQ(gpio.Read(r.direction, 4), 0u);
}

TEST_P(GpioBankTest, RisingEdgeIsLatchedUntilClearedByWritingOne) {
    const BankRegs& r = GetParam();
    gpio.Write(r.riseEnable, 4, 1u << 9);
    gpio.DriveInput(Line(9), true);
    // The line is low again before the status is read, so the bit can only come from the latched
    // edge and not from the present level.
    gpio.DriveInput(Line(9), false);
    EXPECT_EQ(gpio.Read(r.edgeStatus, 4), 1u << 9);
    EXPECT_TRUE(gpio.EdgeDetected(Line(9)));
    gpio.Write(r.edgeStatus, 4, 0u);
    EXPECT_EQ(gpio.Read(r.edgeStatus, 4), 1u << 9) << "writing 0 must not clear the status";
    gpio.Write(r.edgeStatus, 4, 1u << 9);
    EXPECT_EQ(gpio.Read(r.edgeStatus, 4), 0u);
    // Edges of lines without an enable are not latched.
    gpio.DriveInput(Line(3), true);
    EXPECT_EQ(gpio.Read(r.edgeStatus, 4), 0u);
}

// Named suffixes, Bank0 to Bank3, make a failing bank readable in the test output.
INSTANTIATE_TEST_SUITE_P(AllBanks, GpioBankTest, ::testing::ValuesIn(kBanks),
                         [](const auto& info) { return "Bank" + std::to_string(info.param.bank); });

// The stores the board code makes, one line each: offset, bit, the GPIO it must reach.
struct BoardStore {
    const char* what;
    std::uint32_t offset;
    std::uint32_t value;
    unsigned gpio;
    bool output;  // after a direction store: the line is an output
    bool high;    // after a latch store on an output: the level
};

TEST(GpioBoardLines, EachBoardStoreReachesItsLine) {
    // Each value is the line's bit within its bank: 84 = 2 * 32 + 20 gives 0x00100000, and 126 = 3
    // * 32 + 30 gives 0x40000000.
    const BoardStore stores[] = {
        {"GPIO 84 high", 0x020, 0x00100000u, 84, true, true},
        {"GPIO 84 low", 0x02C, 0x00100000u, 84, true, false},
        {"GPIO 126 high", 0x118, 0x40000000u, 126, true, true},
        {"GPIO 126 low", 0x124, 0x40000000u, 126, true, false},
        {"GPIO 106 high", 0x118, 0x00000400u, 106, true, true},
        {"GPIO 107 low", 0x124, 0x00000800u, 107, true, false},
    };
    for (const BoardStore& s : stores) {
        SCOPED_TRACE(s.what);
        GpioController gpio;
        // Make every line of both banks an output through the direction-set registers.
        gpio.Write(0x408, 4, 0xFFFFFFFFu);
        gpio.Write(0x40C, 4, 0xFFFFFFFFu);
        // Latches start low, so a "low" row would pass even if its store did nothing. The line is
        // first raised through the set register of the same bank: 0x020 goes with 0x02C, and 0x118
        // with 0x124.
        if (!s.high) gpio.Write(s.offset == 0x02C ? 0x020 : 0x118, 4, s.value);
        gpio.Write(s.offset, 4, s.value);
        EXPECT_TRUE(gpio.IsOutput(s.gpio));
        EXPECT_EQ(gpio.Level(s.gpio), s.high);
        // No other line of the bank moved.
        for (unsigned line = 64; line < 128; ++line) {
            if (line != s.gpio) {
                EXPECT_FALSE(gpio.Level(line)) << "line " << line;
            }
        }
    }
}

TEST(GpioBoardLines, DirectionStoresOfTheGpsLines) {
    GpioController gpio;
    gpio.Write(0x40C, 4, 0x00000800u);  // 107 output
    gpio.Write(0x40C, 4, 0x00000400u);  // 106 output
    gpio.Write(0x42C, 4, 0x00000200u);  // 105 input
    EXPECT_TRUE(gpio.IsOutput(107));
    EXPECT_TRUE(gpio.IsOutput(106));
    EXPECT_FALSE(gpio.IsOutput(105));
    gpio.Write(0x408, 4, 0x00100000u);
    EXPECT_TRUE(gpio.IsOutput(84));
    EXPECT_FALSE(gpio.IsOutput(83));
    EXPECT_FALSE(gpio.IsOutput(116));
}

TEST(GpioRegisters, ByteStoreReachesTheLowByteOnly) {
    GpioController gpio;
    // Only the low byte of the value counts in a one-byte store, so 0xFFFFFF03 leaves 0x03. The
    // later byte store keeps the upper three bytes: 0xAB000000 becomes 0xAB000001.
    gpio.Write(0x10C, 1, 0xFFFFFF03u);
    EXPECT_EQ(gpio.Read(0x10C, 4), 0x03u);
    gpio.Write(0x10C, 4, 0xAB000000u);
    gpio.Write(0x10C, 1, 0x01u);
    EXPECT_EQ(gpio.Read(0x10C, 4), 0xAB000001u);
    EXPECT_EQ(gpio.Read(0x10C, 1), 0x01u);
}

TEST(GpioRegisters, WritesAreLoggedInOrderAndUnknownOffsetsAreHarmless) {
    GpioController gpio;
    gpio.Write(0x118, 4, 0x400u);
    gpio.Write(0x0F0, 4, 0x1u);  // no register there
    gpio.Write(0x42C, 4, 0x200u);
    const auto writes = gpio.Writes();
    // The store to the offset without a register is logged like the others, although it changes
    // nothing.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].offset, 0x118u);
    EXPECT_EQ(writes[1].offset, 0x0F0u);
    EXPECT_EQ(writes[2].offset, 0x42Cu);
    EXPECT_EQ(gpio.Read(0x0F0, 4), 0u);
    for (unsigned line = 0; line < GpioController::kLines; ++line) EXPECT_FALSE(gpio.Level(line));
}

TEST(GpioObservers, HearEveryLevelChangeOfTheirLineInOrder) {
    GpioController gpio;
    std::vector<std::pair<unsigned, bool>> seen84, seen126;
    gpio.Subscribe(84, [&](unsigned g, bool level) { seen84.emplace_back(g, level); });
    gpio.Subscribe(126, [&](unsigned g, bool level) { seen126.emplace_back(g, level); });
    gpio.Write(0x020, 4, 0x00100000u);  // latch high: still an input, no change
    EXPECT_TRUE(seen84.empty());
    gpio.Write(0x408, 4, 0x00100000u);  // output: rises
    gpio.Write(0x020, 4, 0x00100000u);  // already high: no change
    gpio.Write(0x02C, 4, 0x00100000u);  // falls
    gpio.Write(0x020, 4, 0x00100000u);  // rises
    EXPECT_THAT(seen84, ::testing::ElementsAre(std::pair(84u, true), std::pair(84u, false),
                                               std::pair(84u, true)));
    EXPECT_TRUE(seen126.empty());
}

TEST(GpioObservers, MayReadTheControllerAndStopAfterUnsubscribe) {
    GpioController gpio;
    std::vector<bool> levels;
    // The observer reads the controller from inside the callback. The new level must already be in
    // place by then, or the list would hold the old levels.
    const int id = gpio.Subscribe(105, [&](unsigned g, bool) { levels.push_back(gpio.Level(g)); });
    gpio.DriveInput(105, true);
    gpio.DriveInput(105, false);
    gpio.Unsubscribe(id);
    gpio.DriveInput(105, true);
    EXPECT_THAT(levels, ::testing::ElementsAre(true, false));
}

TEST(GpioObservers, ResetMakesOutputsInputsAgain) {
    GpioController gpio;
    gpio.DriveInput(106, true);  // board pull-up
    gpio.Write(0x40C, 4, 0x400u);
    // Clearing the latch makes the output low, while the driven level behind it stays high.
    gpio.Write(0x124, 4, 0x400u);
    EXPECT_FALSE(gpio.Level(106));
    std::vector<bool> seen;
    gpio.Subscribe(106, [&](unsigned, bool level) { seen.push_back(level); });
    gpio.Reset();
    EXPECT_FALSE(gpio.IsOutput(106));
    EXPECT_TRUE(gpio.Level(106));
    EXPECT_THAT(seen, ::testing::ElementsAre(true));
}

}  // namespace
