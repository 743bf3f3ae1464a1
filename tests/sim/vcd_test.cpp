// Waveform dumps: the VCD writer (header, ordering, limits), a frame's levels bit by bit, and the
// handheld's recording of real transfers, read back with a reader of the tests' own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/board_map.h"
#include "sim/bus.h"
#include "sim/clock_wait.h"
#include "sim/handheld.h"
#include "sim/line_waveform.h"
#include "sim/vcd_writer.h"
#include "tests/sim/vcd_reader.h"

namespace {

using namespace std::chrono_literals;
using sim::SimClock;
using simtest::ReadVcd;
using simtest::VcdFile;

// The process id keeps test programs running at the same time apart, and the counter keeps names
// apart within one process. Nothing is created here; a test that records to the path also removes
// the file.
std::string TempPath(const std::string& name) {
    static int counter = 0;
    return testing::TempDir() + "/vcd-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + name;
}

// Counts nanoseconds from the simulated clock's epoch. Time stamps in the dump use the same count,
// so At(2500) reads back as 2500 and the tests can compare plain integers.
SimClock::time_point At(std::int64_t ns) { return SimClock::time_point(SimClock::duration(ns)); }

// ---- The writer ----

TEST(VcdWriter, HeaderHasTimescaleScopesAndInitialValues) {
    const std::string path = TempPath("header.vcd");
    std::string error;
    auto vcd = sim::VcdWriter::Open(path, {}, &error);
    ASSERT_TRUE(vcd) << error;
    const auto a = vcd->DeclareWire("COM1", "COM1_TX", true);
    vcd->DeclareWire("COM2", "COM2_TX", false);
    // Returns to a scope already used, after COM2 came between. The reader notes each $scope it
    // meets, so the expected two scopes show that the writer groups wires by scope instead of
    // opening COM1 twice.
    vcd->DeclareWire("COM1", "COM1_RTS", false);
    vcd->Begin(At(1000));
    vcd->Change(a, At(2500), false);
    // The file is complete only after Close, so reading comes afterwards. Its time becomes the
    // last stamp although no wire changes at 5000, which keeps the quiet tail of a recording
    // visible.
    ASSERT_TRUE(vcd->Close(At(5000)));

    const VcdFile file = ReadVcd(path);
    // Checked first, because the reader stops at the first error and returns what it has so far. A
    // wire missing from that part would make Wire() return a null pointer in the lines below.
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.timescale, "1 ns");
    EXPECT_EQ(file.scopes, (std::vector<std::string>{"COM1", "COM2"}));
    ASSERT_EQ(file.wires.size(), 3u);
    EXPECT_EQ(file.Wire("COM1_RTS")->scope, "COM1");
    EXPECT_EQ(file.Wire("COM2_TX")->scope, "COM2");
    EXPECT_TRUE(file.Wire("COM1_TX")->hasInitial && file.Wire("COM1_TX")->initial);
    EXPECT_TRUE(file.Wire("COM2_TX")->hasInitial && !file.Wire("COM2_TX")->initial);
    // The reader takes the start from the stamp in force when it meets $dumpvars, so the time
    // given to Begin has to be written ahead of the initial values.
    EXPECT_EQ(file.start, 1000);
    EXPECT_EQ(file.end, 5000) << "the end of the recording is stamped";
    ASSERT_EQ(file.Wire("COM1_TX")->changes.size(), 1u);
    EXPECT_EQ(file.Wire("COM1_TX")->changes[0].at, 2500);
    std::filesystem::remove(path);
}

// Feeds two wires with times that step back by at most 800 us (from 900 us to 100 us), less than
// the 1 ms window. The file must then be in time order, with no change moved or counted as late.
TEST(VcdWriter, ChangesArrivingOutOfOrderWithinTheWindowAreWrittenSorted) {
    const std::string path = TempPath("order.vcd");
    std::string error;
    sim::VcdWriterOptions options;
    options.reorderWindow = 1ms;
    auto vcd = sim::VcdWriter::Open(path, options, &error);
    ASSERT_TRUE(vcd) << error;
    const auto tx = vcd->DeclareWire("P", "TX", true);
    const auto irq = vcd->DeclareWire("P", "IRQ", false);
    vcd->Begin(At(0));
    // A frame known at its end: its bits come after a later interrupt change.
    vcd->Change(irq, At(900'000), true);
    vcd->Change(tx, At(100'000), false);
    vcd->Change(tx, At(500'000), true);
    vcd->Change(irq, At(1'400'000), false);  // pushes the first three past the window
    // Arrives 400 us behind the newest change, still inside the window, so it keeps its own time
    // and sorts before the change at 1.4 ms.
    vcd->Change(tx, At(1'000'000), false);
    ASSERT_TRUE(vcd->Close(At(2'000'000)));
    EXPECT_EQ(vcd->GetStats().lateChanges, 0u);
    EXPECT_EQ(vcd->GetStats().changes, 5u);

    const VcdFile file = ReadVcd(path);
    // The reader sets an error as soon as a stamp is lower than the one before, so an empty error
    // is itself the proof of the order.
    ASSERT_EQ(file.error, "") << "time must never go back in the file";
    const auto& txChanges = file.Wire("TX")->changes;
    ASSERT_EQ(txChanges.size(), 3u);
    EXPECT_EQ(txChanges[0].at, 100'000);
    EXPECT_EQ(txChanges[1].at, 500'000);
    EXPECT_EQ(txChanges[2].at, 1'000'000);
    ASSERT_EQ(file.Wire("IRQ")->changes.size(), 2u);
    EXPECT_EQ(file.Wire("IRQ")->changes[0].at, 900'000);
    std::filesystem::remove(path);
}

// A wire's changes count only by their net effect at each instant. W starts high, so of the eleven
// calls for it three edges remain: down at 40, up at 60 and down at 80.
TEST(VcdWriter, ChangesToTheLevelAWireHasAndPulsesOfNoWidthAreNotWritten) {
    const std::string path = TempPath("same.vcd");
    std::string error;
    auto vcd = sim::VcdWriter::Open(path, {}, &error);
    ASSERT_TRUE(vcd) << error;
    const auto w = vcd->DeclareWire("P", "W", true);
    const auto other = vcd->DeclareWire("P", "OTHER", false);
    vcd->Begin(At(0));
    for (std::int64_t t : {10, 20, 30}) vcd->Change(w, At(t), true);  // already high
    vcd->Change(w, At(40), false);
    // Repeats the level written at 40, so it must leave no edge at 50.
    vcd->Change(w, At(50), false);
    vcd->Change(w, At(60), true);
    // Down and up again at one instant, with another wire's change between: nothing for W.
    vcd->Change(w, At(70), false);
    vcd->Change(other, At(70), true);
    vcd->Change(w, At(70), true);
    // Three changes at one instant: the last one.
    vcd->Change(w, At(80), false);
    vcd->Change(w, At(80), true);
    // W was high before 80 and ends low, so the low, high, low sequence comes down to a single
    // falling edge.
    vcd->Change(w, At(80), false);
    ASSERT_TRUE(vcd->Close(At(100)));
    const VcdFile file = ReadVcd(path);
    ASSERT_EQ(file.error, "");
    const auto& changes = file.Wire("W")->changes;
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].at, 40);
    EXPECT_FALSE(changes[0].level);
    EXPECT_EQ(changes[1].at, 60);
    EXPECT_TRUE(changes[1].level);
    EXPECT_EQ(changes[2].at, 80);
    EXPECT_FALSE(changes[2].level);
    ASSERT_EQ(file.Wire("OTHER")->changes.size(), 1u);
    EXPECT_EQ(file.Wire("OTHER")->changes[0].at, 70);
    std::filesystem::remove(path);
}

// A change that comes after the file has moved past its time can't be put in its place, since
// stamps may not go back. It is kept at the last time written and counted, so the level stays
// right and only the moment is off.
TEST(VcdWriter, AChangeLaterThanTheWindowIsWrittenAtTheTimeReachedAndCounted) {
    const std::string path = TempPath("late.vcd");
    std::string error;
    sim::VcdWriterOptions options;
    options.reorderWindow = 1ms;
    auto vcd = sim::VcdWriter::Open(path, options, &error);
    ASSERT_TRUE(vcd) << error;
    const auto a = vcd->DeclareWire("P", "A", false);
    const auto b = vcd->DeclareWire("P", "B", false);
    vcd->Begin(At(0));
    vcd->Change(a, At(3'000'000), true);
    // At 10 ms the change at 3 ms lies 7 ms back, well outside the 1 ms window, so it goes to the
    // file. This one stays within the window, which is why B lands at 3 ms and not at 10 ms.
    vcd->Change(a, At(10'000'000), false);  // writes the change at 3 ms
    vcd->Change(b, At(2'000'000), true);    // 1 ms before what was written already
    ASSERT_TRUE(vcd->Close(At(20'000'000)));
    EXPECT_EQ(vcd->GetStats().lateChanges, 1u);
    const VcdFile file = ReadVcd(path);
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.Wire("B")->changes.size(), 1u);
    EXPECT_EQ(file.Wire("B")->changes[0].at, 3'000'000);
    std::filesystem::remove(path);
}

// Runs the writer into a small limit and checks that the file still parses, that its size matches
// the statistics and that the reader finds exactly the changes counted.
TEST(VcdWriter, StopsAtItsSizeLimitWithANoteAndStaysReadable) {
    const std::string path = TempPath("limit.vcd");
    std::string error;
    sim::VcdWriterOptions options;
    options.limitBytes = 8192;
    options.reorderWindow = 0ns;
    std::vector<std::string> notes;
    // The handler refers to notes, which is declared before the writer and so outlives it.
    options.onStop = [&](const std::string& note) { notes.push_back(note); };
    auto vcd = sim::VcdWriter::Open(path, options, &error);
    ASSERT_TRUE(vcd) << error;
    const auto w = vcd->DeclareWire("P", "W", false);
    vcd->Begin(At(0));
    // Odd steps go high and even ones low, starting from low, so each call is a real edge. A stamp
    // and a change take at least nine bytes with their separators, so 5000 of them need over
    // 45,000 bytes, far more than the 8192 allowed.
    for (int i = 1; i <= 5000; ++i) vcd->Change(w, At(i * 1000), (i & 1) != 0);
    // Stopping at the limit is not a failure: Close still succeeds.
    ASSERT_TRUE(vcd->Close(At(10'000'000)));

    ASSERT_EQ(notes.size(), 1u) << "the stop handler runs once";
    EXPECT_NE(notes[0].find("size limit"), std::string::npos) << notes[0];
    const auto stats = vcd->GetStats();
    EXPECT_TRUE(stats.stoppedEarly);
    // The limit covers the whole file, including the closing note, as the comparison with the size
    // on disk below confirms.
    EXPECT_LE(stats.bytes, 8192u);
    EXPECT_LT(stats.changes, 5000u);
    EXPECT_GT(stats.changes, 100u);
    EXPECT_EQ(std::filesystem::file_size(path), stats.bytes);
    const VcdFile file = ReadVcd(path);
    ASSERT_EQ(file.error, "");
    ASSERT_FALSE(file.comments.empty());
    EXPECT_NE(file.comments.back().find("size limit"), std::string::npos);
    EXPECT_EQ(file.Wire("W")->changes.size(), stats.changes);
    std::filesystem::remove(path);
}

// Open returns null and explains itself in error. The message must carry the system's reason, and
// for the missing folder the path too, so that a user can tell what to correct.
TEST(VcdWriter, APathThatCannotBeWrittenIsRefusedWithItsName) {
    std::string error;
    EXPECT_FALSE(sim::VcdWriter::Open("/nonexistent-folder/run.vcd", {}, &error));
    EXPECT_NE(error.find("/nonexistent-folder/run.vcd"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // Emptied so that text left from the first failure can't satisfy the next check.
    error.clear();
    EXPECT_FALSE(sim::VcdWriter::Open(testing::TempDir(), {}, &error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

// Zero is also the answer for text that doesn't parse: no digits, an unknown suffix, a sign, or a
// value beyond 64 bits. 17179869184G is 2^34 times 2^30, which is 2^64, one more than the largest
// value that fits.
TEST(VcdWriter, ByteSizesTakeBinaryMultiples) {
    const struct {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"4096", 4096},          {"64K", 64ull << 10},     {"64k", 64ull << 10},  {"256M", 256ull << 20},
        {"256MiB", 256ull << 20}, {"1G", 1ull << 30},       {"10B", 10},           {"", 0},
        {"M", 0},                {"12X", 0},               {"-5", 0},             {"99999999999999999999", 0},
        {"17179869184G", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::ParseByteSize(c.text), c.bytes) << '"' << c.text << '"';
}

// ---- A frame's levels ----

TEST(LineWaveform, EachBitHasItsLevelAndItsTime) {
    using sim::Parity;
    using sim::StopBits;
    // Data bits are listed from the lowest up, then parity, then the stop. A stop of any length is
    // one entry: 8N2 has 11 levels, not 12. The literals are split only to set parity, stop and
    // the end apart. For 0x01 with even parity the correct bit is 1, so the parity error case
    // expects 0.
    const struct {
        const char* name;
        sim::LineSettings settings;
        std::uint16_t bits;
        bool parityError, framingError, breakCondition;
        const char* levels;  // one per bit from the start bit, then the level at the frame's end
    } cases[] = {
        {"8N1 0x55", sim::Settings(115200), 0x55, false, false, false, "0101010101" "1"},
        {"8N1 0x00", sim::Settings(9600), 0x00, false, false, false, "0000000001" "1"},
        {"7E1 'A' (two ones: parity 0)", sim::Settings(9600, 7, Parity::Even), 0x41, false, false, false, "010000010" "1" "1"},
        {"7O1 'A'", sim::Settings(9600, 7, Parity::Odd), 0x41, false, false, false, "010000011" "1" "1"},
        {"8M1", sim::Settings(9600, 8, Parity::Mark), 0x00, false, false, false, "000000000" "1" "1" "1"},
        {"8S1", sim::Settings(9600, 8, Parity::Space), 0xFF, false, false, false, "011111111" "0" "1" "1"},
        {"8E1 parity error", sim::Settings(9600, 8, Parity::Even), 0x01, true, false, false, "010000000" "0" "1" "1"},
        {"8N2 0xF0", sim::Settings(19200, 8, Parity::None, StopBits::Two), 0xF0, false, false, false, "000001111" "1" "1"},
        {"5N1.5 0x1F", sim::Settings(300, 5, Parity::None, StopBits::OneAndHalf), 0x1F, false, false, false, "011111" "1" "1"},
        {"8N1 framing error", sim::Settings(9600), 0xFF, false, true, false, "011111111" "0" "1"},
        {"7N1 ignores the eighth bit", sim::Settings(9600, 7), 0xFF, false, false, false, "01111111" "1" "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::LineChar ch;
        ch.bits = c.bits;
        ch.settings = c.settings;
        ch.parityError = c.parityError;
        ch.framingError = c.framingError;
        ch.breakCondition = c.breakCondition;
        const sim::FrameWaveform wave = sim::WaveformOf(ch);
        const std::string levels = c.levels;
        // Must hold before the loop, which indexes the string and the waveform with the same k.
        ASSERT_EQ(wave.count, levels.size());
        const double bitNs = 1e9 / c.settings.baud;
        // The last entry is left out because it need not lie a whole number of bits from the
        // start: with 1.5 stop bits the stop begins at bit 6 and the frame ends at 7.5 bits, 25 ms
        // at 300 baud.
        for (std::size_t k = 0; k + 1 < wave.count; ++k) {
            EXPECT_EQ(wave.levels[k].mark, levels[k] == '1') << "bit " << k;
            // Half a nanosecond allows for rounding each offset once, but not for adding up
            // rounded bit times. At 9600 baud bit 9 starts at 937,500 ns, while nine steps of
            // 104,167 ns would give 937,503.
            EXPECT_NEAR(static_cast<double>(wave.levels[k].offset.count()), k * bitNs, 0.5) << "bit " << k;
        }
        EXPECT_TRUE(wave.levels[wave.count - 1].mark) << "the line returns to mark";
        EXPECT_EQ(wave.levels[wave.count - 1].offset, sim::CharacterTime(c.settings)) << "at the frame's end";
    }
}

// A break has no separate bits, so two entries are enough: space at 0 and mark again one frame
// time later, ten bits at these settings.
TEST(LineWaveform, ABreakIsSpaceForTheWholeFrame) {
    sim::LineChar ch;
    ch.settings = sim::Settings(9600);
    ch.breakCondition = true;
    const sim::FrameWaveform wave = sim::WaveformOf(ch);
    ASSERT_EQ(wave.count, 2u);
    EXPECT_EQ(wave.levels[0].offset.count(), 0);
    EXPECT_FALSE(wave.levels[0].mark);
    EXPECT_EQ(wave.levels[1].offset, sim::CharacterTime(ch.settings));
    EXPECT_TRUE(wave.levels[1].mark);
    ch.settings.baud = 0;  // a stopped baud generator sends nothing
    EXPECT_EQ(sim::WaveformOf(ch).count, 0u);
}

// ---- The handheld's recording ----

// COM4 (16550, I/O space, byte registers) and COM5 (16550, memory space, stride 4), programmed
// over the bus as a driver would.
class HandheldVcd : public ::testing::Test {
protected:
    void SetUp() override {
        hh = std::make_unique<sim::Handheld>();
        path = TempPath("handheld.vcd");
    }
    void TearDown() override {
        // A failed ASSERT can leave a recording running, so the board goes before its file is
        // removed. Removing a path that was never written does no harm.
        hh.reset();
        std::filesystem::remove(path);
    }

    // Takes a register index and applies the port's spacing: register 3 of COM5 is at base + 12,
    // accessed as four bytes. Any port other than 4 is treated as COM5. The access goes through
    // the global bus, so the board from SetUp must exist.
    static void W(int com, unsigned reg, std::uint8_t value) {
        if (com == 4) {
            sim::Bus::Instance().Write(sim::Space::Io, sim::board::kCom4IoBase + reg, 1, value);
        } else {
            sim::Bus::Instance().Write(sim::Space::Memory, sim::board::kCom5MemBase + reg * 4, 4, value);
        }
    }
    // 115200 (divisor 1 of the 1.8432 MHz clock), 8N1, FIFOs on with a trigger of 1, DTR, RTS and
    // OUT2 on, the receive interrupt enabled.
    static void Program(int com) {
        // Setting the top bit of LCR turns registers 0 and 1 into the low and high divisor bytes
        // for the next two writes.
        W(com, 3, 0x80);
        W(com, 0, 1);
        W(com, 1, 0);
        // Clears that bit again as it selects 8N1. Without this the last write below would change
        // the divisor instead of enabling the interrupt.
        W(com, 3, 0x03);
        W(com, 2, 0x07);
        W(com, 4, 0x0B);
        W(com, 1, 0x01);
    }

    std::unique_ptr<sim::Handheld> hh;
    std::string path;
};

// Sends 16 bytes from COM4 to COM5 and checks the dump in three ways: the decoded bytes, the time
// of each edge, and how interrupt and modem lines relate to the data.
TEST_F(HandheldVcd, SixteenBytesAt115200DecodeBackWithEdgesOnTheirBitTimes) {
    // Connected before the recording starts, because with default options the dump covers the
    // ports that have a far end.
    hh->ConnectNullModem(4, 5);
    std::string error;
    ASSERT_TRUE(hh->StartVcd(path, {}, &error)) << error;
    // Programmed while recording, so that the rise of RTS and DTR is in the dump, and the receiver
    // first, so that it is ready before COM4 sends anything.
    Program(5);
    Program(4);
    // The explicit length is needed because the text contains a zero byte, where a plain C string
    // would end. The last two bytes are the extremes, with all data bits space and all mark.
    const std::string sent("Sixteen bytes!\x00\xff", 16);
    ASSERT_EQ(sent.size(), 16u);
    const std::int64_t written = SimClock::now().time_since_epoch().count();
    // Sixteen bytes fit the 16550's transmit FIFO, so they are written without waiting for room.
    // They take 160 bits, about 1.39 ms on the line.
    for (char c : sent) W(4, 0, static_cast<std::uint8_t>(c));
    ASSERT_TRUE(hh->Uart(4).WaitTransmitterIdle(10ms));
    ASSERT_TRUE(hh->Uart(5).WaitRxFifoCount(16, 1ms));
    sim::SleepFor(1ms);
    const auto stats = hh->StopVcd();
    EXPECT_FALSE(stats.stoppedEarly);
    EXPECT_EQ(stats.lateChanges, 0u);

    const VcdFile file = ReadVcd(path);
    ASSERT_EQ(file.error, "");
    // Ports with a far end: COM2 (the GPS receiver, with the pulse), COM4 and COM5.
    EXPECT_EQ(file.scopes, (std::vector<std::string>{"COM2", "COM4", "COM5"}));
    for (const char* signal : {"TX", "RX", "RTS", "CTS", "DTR", "DSR", "DCD", "RI", "IRQ"}) {
        for (const char* port : {"COM4", "COM5"}) {
            const std::string name = std::string(port) + "_" + signal;
            ASSERT_NE(file.Wire(name), nullptr) << name;
            EXPECT_EQ(file.Wire(name)->scope, port);
        }
    }
    ASSERT_NE(file.Wire("GPS_PPS"), nullptr);
    EXPECT_EQ(file.Wire("GPS_PPS")->scope, "COM2");

    const double bitNs = 1e9 / 115200;
    const auto tx = simtest::DecodeUart(*file.Wire("COM4_TX"), 115200);
    const auto rx = simtest::DecodeUart(*file.Wire("COM5_RX"), 115200);
    EXPECT_EQ(tx.Bytes(), sent);
    EXPECT_EQ(rx.Bytes(), sent);
    std::printf("16 bytes at 115200: worst edge %.2f ns from its bit time (%.4f %% of a bit)\n",
                tx.worstEdgeErrorNs, 100 * tx.worstEdgeErrorNs / bitNs);
    EXPECT_LT(tx.worstEdgeErrorNs, 0.01 * bitNs);
    EXPECT_LT(rx.worstEdgeErrorNs, 0.01 * bitNs);
    ASSERT_EQ(tx.frames.size(), 16u);
    ASSERT_EQ(rx.frames.size(), 16u);
    // The first frame starts when THR is written; the rest follow back to back, ten bits each.
    EXPECT_GE(tx.frames[0].start, written);
    EXPECT_LE(tx.frames[0].start, written + 20'000);
    for (std::size_t k = 0; k < 16; ++k) {
        // The tolerance is the same for every k, so errors can't add up unnoticed: 6 ns too much
        // per frame would be 90 ns at frame 15, over the 86.8 ns allowed.
        EXPECT_NEAR(static_cast<double>(tx.frames[k].start - tx.frames[0].start), k * 10 * bitNs, 0.01 * bitNs) << k;
        EXPECT_EQ(rx.frames[k].start, tx.frames[k].start) << "RX is the same wire as the far end's TX";
        EXPECT_TRUE(tx.frames[k].stopOk);
    }
    // The receiver's interrupt rises when the first frame's stop bit ends.
    const auto& irq = file.Wire("COM5_IRQ")->changes;
    ASSERT_FALSE(irq.empty());
    EXPECT_TRUE(irq[0].level);
    // With a receive trigger of 1 the first byte is enough: ten bits at 115200 baud are 86,806 ns.
    EXPECT_NEAR(static_cast<double>(irq[0].at - tx.frames[0].start), 10 * bitNs, 1.0);
    // Null modem: COM4's RTS reaches COM5's CTS, its DTR COM5's DSR and DCD, at the same moment.
    const auto& rts = file.Wire("COM4_RTS")->changes;
    ASSERT_EQ(rts.size(), 1u);
    EXPECT_TRUE(rts[0].level);
    for (const char* input : {"COM5_CTS", "COM5_DSR", "COM5_DCD"}) {
        const auto& changes = file.Wire(input)->changes;
        ASSERT_EQ(changes.size(), 1u) << input;
        EXPECT_EQ(changes[0].at, rts[0].at) << input;
        EXPECT_TRUE(changes[0].level) << input;
    }
    EXPECT_TRUE(file.Wire("COM5_RI")->changes.empty());
}

// A break held for 2 ms shows at full length on the sender's TX, but the receiver reports it once,
// with the length of one frame.
TEST_F(HandheldVcd, ABreakHoldsTxAtSpaceUntilItIsCleared) {
    hh->ConnectNullModem(4, 5);
    std::string error;
    sim::VcdOptions options;
    // Naming the ports leaves COM2 out of the dump, so the GPS pulse needs a scope of its own.
    options.ports = {4, 5};
    ASSERT_TRUE(hh->StartVcd(path, options, &error)) << error;
    Program(4);
    Program(5);
    sim::SleepFor(100us);
    const std::int64_t set = SimClock::now().time_since_epoch().count();
    // 0x40 is the break bit of LCR; the 0x03 beside it keeps the line at 8N1.
    W(4, 3, 0x43);
    sim::SleepFor(2ms);
    const std::int64_t cleared = SimClock::now().time_since_epoch().count();
    W(4, 3, 0x03);
    sim::SleepFor(1ms);
    hh->StopVcd();

    const VcdFile file = ReadVcd(path);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.scopes, (std::vector<std::string>{"COM4", "COM5", "board"})) << "the pulse, with no GPS port";
    const auto& tx = file.Wire("COM4_TX")->changes;
    ASSERT_EQ(tx.size(), 2u);
    // Exact equality works because the clock is simulated and doesn't advance between reading it
    // and the register write.
    EXPECT_EQ(tx[0].at, set);
    EXPECT_FALSE(tx[0].level);
    EXPECT_EQ(tx[1].at, cleared);
    EXPECT_TRUE(tx[1].level);
    // The far end receives one break frame: a frame time of space from where the break began.
    const auto& rx = file.Wire("COM5_RX")->changes;
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].at, set);
    EXPECT_FALSE(rx[0].level);
    // One 8N1 frame is about 86.8 us, so RX is back at mark long before TX, which stays low for
    // some 23 frame times.
    EXPECT_EQ(rx[1].at - rx[0].at, sim::CharacterTime(sim::Settings(115200)).count());
    EXPECT_EQ(hh->Uart(5).Counters().breaksReceived, 1u);
}

TEST_F(HandheldVcd, TheGpsPulseAndItsSentencesShowOnComTwo) {
    std::string error;
    ASSERT_TRUE(hh->StartVcd(path, {}, &error)) << error;
    // The driver's power switch of the receiver: GPIO 106 an output, driven low.
    sim::Bus::Instance().Write(sim::Space::Memory, sim::board::kGpioBase + 0x40C, 4, 0x00000400);
    // GPIO 106 is bit 10 of the fourth group of 32 pins (96 + 10), hence 0x400.
    sim::Bus::Instance().Write(sim::Space::Memory, sim::board::kGpioBase + 0x124, 4, 0x00000400);
    ASSERT_TRUE(hh->Gps().Powered());
    // Long enough for at least two pulses one second apart, so there is an interval to measure.
    sim::SleepFor(2500ms);
    hh->StopVcd();

    const VcdFile file = ReadVcd(path);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.scopes, (std::vector<std::string>{"COM2"}));
    std::vector<std::int64_t> rises;
    const auto& pulse = file.Wire("GPS_PPS")->changes;
    for (std::size_t i = 0; i < pulse.size(); ++i) {
        if (!pulse[i].level) continue;
        rises.push_back(pulse[i].at);
        // The model's pulse has no width: the dump draws it one microsecond wide.
        ASSERT_LT(i + 1, pulse.size());
        EXPECT_FALSE(pulse[i + 1].level);
        EXPECT_EQ(pulse[i + 1].at - pulse[i].at, 1000);
    }
    ASSERT_GE(rises.size(), 2u);
    for (std::size_t i = 1; i < rises.size(); ++i) EXPECT_EQ(rises[i] - rises[i - 1], 1'000'000'000) << i;
    // The receiver is powered only after the recording starts, so every pulse the model counted
    // must be in the file.
    EXPECT_EQ(rises.size(), hh->Gps().Pulses());
    // Whatever the UART is set to, its RX pin shows the receiver's 38400 baud sentences.
    const auto rx = simtest::DecodeUart(*file.Wire("COM2_RX"), 38400);
    const std::string text = rx.Bytes();
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(text.rfind("$GPTXT", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("\r\n$GPGGA"), std::string::npos);
    EXPECT_LT(rx.worstEdgeErrorNs, 0.01 * 1e9 / 38400);
    EXPECT_EQ(text.size(), hh->Gps().CharactersSent());
}

// A second start is refused while the first recording runs, and works after StopVcd. The last part
// ends a recording by Teardown alone.
TEST_F(HandheldVcd, OneRecordingAtATime) {
    std::string error;
    ASSERT_TRUE(hh->StartVcd(path, {}, &error)) << error;
    EXPECT_TRUE(hh->VcdRunning());
    const std::string other = TempPath("other.vcd");
    EXPECT_FALSE(hh->StartVcd(other, {}, &error));
    EXPECT_NE(error.find("running already"), std::string::npos) << error;
    hh->StopVcd();
    EXPECT_FALSE(hh->VcdRunning());
    EXPECT_TRUE(hh->StartVcd(other, {}, &error)) << error;
    hh->Teardown();  // completes the file
    EXPECT_EQ(ReadVcd(other).error, "");
    // TearDown removes only the fixture's own path, so this second file is removed here.
    std::filesystem::remove(other);
}

}  // namespace
