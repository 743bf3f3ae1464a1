// Clock-control unit, pin-configuration block and platform status block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/clock_unit.h"
#include "sim/pin_config_block.h"
#include "sim/status_block.h"

namespace {

using ::testing::ElementsAre;

TEST(ClockUnit, ClockEnableWordKeepsWhatIsWrittenAndReportsEachWrite) {
    sim::ClockUnit clock;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    clock.Subscribe([&](std::uint32_t before, std::uint32_t after) { seen.emplace_back(before, after); });
    clock.Write(0x0C, 4, 0x80C00021u);
    EXPECT_EQ(clock.Read(0x0C, 4), 0x80C00021u);
    // 0x80C00021 has bits 22 and 23 set and bit 21 clear. The second value, 0x80400021, drops only
    // bit 23.
    EXPECT_TRUE(clock.ClockEnabled(22));
    EXPECT_TRUE(clock.ClockEnabled(23));
    EXPECT_FALSE(clock.ClockEnabled(21));
    clock.Write(0x0C, 4, 0x80400021u);
    EXPECT_FALSE(clock.ClockEnabled(23));
    // Other registers are plain storage and do not reach the observers.
    clock.Write(0x00, 4, 0x1234u);
    clock.Write(0x14, 4, 0x5678u);
    EXPECT_EQ(clock.Read(0x00, 4), 0x1234u);
    EXPECT_EQ(clock.Read(0x14, 4), 0x5678u);
    // Observers get the word before and after each write, so the second pair begins where the
    // first ended.
    EXPECT_THAT(seen, ElementsAre(std::pair(0u, 0x80C00021u), std::pair(0x80C00021u, 0x80400021u)));
    EXPECT_THAT(clock.ClockEnableWrites(), ElementsAre(0x80C00021u, 0x80400021u));
}

// The constructor argument is the value the clock-enable word starts with. A one-byte store
// replaces only the low byte: 0xFF000000 followed by 0x21 gives 0xFF000021.
TEST(ClockUnit, ResetValueAndByteStores) {
    sim::ClockUnit clock(0x00000021u);
    EXPECT_EQ(clock.ClockEnable(), 0x21u);
    clock.Write(0x0C, 4, 0xFF000000u);
    clock.Write(0x0C, 1, 0x21u);
    EXPECT_EQ(clock.ClockEnable(), 0xFF000021u);
    EXPECT_EQ(clock.Read(0x0C, 1), 0x21u);
    // Past the block: ignored, reads 0.
    clock.Write(0x18, 4, 1u);
    EXPECT_EQ(clock.Read(0x18, 4), 0u);
}

TEST(ClockUnit, UnsubscribedObserverIsNotCalled) {
    sim::ClockUnit clock;
    int calls = 0;
    const int id = clock.Subscribe([&](std::uint32_t, std::uint32_t) { ++calls; });
    // SetClockEnable changes the word without a bus write, yet observers hear it just the same.
    // The second change comes after the unsubscribe, so the count stays at 1.
    clock.SetClockEnable(1u << 21);
    clock.Unsubscribe(id);
    clock.SetClockEnable(0);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(clock.ClockEnabled(21));
}

TEST(PinConfigBlock, RecordsEveryWriteInOrderIncludingRepeats) {
    sim::PinConfigBlock pins;
    const sim::PinConfigBlock::RegisterWrite sequence[] = {
        {0x620, 0xA640}, {0x624, 0x82C1}, {0x618, 0xA2C0}, {0x61C, 0xC740}, {0x620, 0xA641},
        {0x620, 0xA640},
    };
    for (const auto& w : sequence) pins.Write(w.offset, 4, w.value);
    const auto writes = pins.Writes();
    // The sizes must match before the loop, which indexes both lists with the same number.
    ASSERT_EQ(writes.size(), std::size(sequence));
    for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], sequence[i]) << i;
    // The log keeps all three stores to 0x620, even the one that returns to the first value, while
    // the register holds just the last.
    EXPECT_THAT(pins.WritesTo(0x620), ElementsAre(0xA640u, 0xA641u, 0xA640u));
    EXPECT_EQ(pins.Register(0x620), 0xA640u);
    EXPECT_EQ(pins.Read(0x624, 4), 0x82C1u);
    EXPECT_EQ(pins.LastWrite(0x61C), 0xC740u);
    // A register that was never written gives no value at all, so it can be told apart from one
    // written with 0.
    EXPECT_FALSE(pins.LastWrite(0x4F4).has_value());
    pins.ClearLog();
    EXPECT_TRUE(pins.Writes().empty());
    EXPECT_EQ(pins.Register(0x624), 0x82C1u) << "clearing the log keeps the registers";
}

TEST(PinConfigBlock, LastRegisterAndOutOfRange) {
    sim::PinConfigBlock pins;
    pins.Write(0x6FC, 4, 0xBEEFu);
    // 0x6FC is the last register. A store just past it is neither kept nor logged, and reading
    // there gives 0.
    pins.Write(0x700, 4, 0x1u);
    EXPECT_EQ(pins.Register(0x6FC), 0xBEEFu);
    ASSERT_EQ(pins.Writes().size(), 1u);
    EXPECT_EQ(pins.Read(0x700, 4), 0u);
}

TEST(StatusBlock, GpsBitByReadModifyWriteKeepsTheOtherBits) {
    sim::StatusBlock status;
    status.SetWord(0x60, 0xA5A5A5A1u);
    EXPECT_FALSE(status.GpsPresent());
    // What the driver does: read the word, OR in bit 2, write it back.
    status.Write(0x60, 4, status.Read(0x60, 4) | 0x4u);
    EXPECT_EQ(status.Word(0x60), 0xA5A5A5A5u);
    EXPECT_TRUE(status.GpsPresent());
    status.Write(0x60, 4, status.Read(0x60, 4) & ~0x4u);
    EXPECT_EQ(status.Word(0x60), 0xA5A5A5A1u);
    EXPECT_FALSE(status.GpsPresent());
    // Only stores through Write are counted. SetWord prepared the word without adding to the
    // count, so the two read-modify-write steps make 2.
    EXPECT_EQ(status.BusWrites(), 2u);
    status.SetGpsPresent(true);
    EXPECT_EQ(status.Word(0x60), 0xA5A5A5A5u);
}

TEST(StatusBlock, WholeBlockIsWordStorage) {
    sim::StatusBlock status;
    // Each word gets a different value, so a store that landed at the wrong offset would show up
    // in the second loop.
    for (std::uint32_t offset = 0; offset < 0xF0; offset += 4) status.Write(offset, 4, offset * 3 + 1);
    for (std::uint32_t offset = 0; offset < 0xF0; offset += 4) EXPECT_EQ(status.Word(offset), offset * 3 + 1);
    status.Write(0x61, 1, 0xEEu);
    // Offset 0x61 is the second byte of word 0x60, bits 8 to 15. The word held 0x60 * 3 + 1 =
    // 0x121 and becomes 0xEE21.
    EXPECT_EQ(status.Word(0x60), ((0x60u * 3 + 1) & 0xFFFF00FFu) | 0xEE00u);
    EXPECT_EQ(status.Read(0x61, 1), 0xEEu);
    status.Write(0xF0, 4, 7);  // past the end: ignored
    // Past its end this block reads as all ones, whereas the clock and pin blocks read 0 there.
    EXPECT_EQ(status.Read(0xF0, 4), 0xFFFFFFFFu);
}

}  // namespace
