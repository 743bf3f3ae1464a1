// The board UART variant: 32-bit registers 4 bytes apart, 64-byte FIFOs, unit enable, clock
// enable, the occupancy register and THRE meaning "at most half full".
#include <gtest/gtest.h>

#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "tests/sim/uart_test_util.h"

namespace {

using namespace simtest;

constexpr unsigned kIrq = 22;
constexpr std::uint64_t kBase = 0x40100000;
constexpr unsigned kCrawl = 0xFFFF;  // 14 baud: nothing moves on its own within a test

class BoardUartTest : public ::testing::Test {
protected:
    UartOnBus u{sim::kBoardUart, kIrq, sim::Space::Memory, kBase};
    TestIrqSink& sink = TestIrqSink::Installed();
    sim::Bus& bus = sim::Bus::Instance();
};

TEST_F(BoardUartTest, RegistersAreFourBytesApartAndExtrasFollow) {
    bus.Write(sim::Space::Memory, kBase + 0x1C, 4, 0xA5);        // SCR at 0x1C, 32-bit store
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x1C, 4), 0xA5u);
    bus.Write(sim::Space::Memory, kBase + 0x1C, 1, 0x3C);        // byte store reaches the low byte
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x1C, 1), 0x3Cu);
    bus.Write(sim::Space::Memory, kBase + 0x20, 4, 0x12345678);  // extra 0x20: 32-bit storage
    bus.Write(sim::Space::Memory, kBase + 0x28, 4, 0x9ABCDEF0);  // extra 0x28: 32-bit storage
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x20, 4), 0x12345678u);
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x28, 4), 0x9ABCDEF0u);
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x28, 1), 0xF0u);  // byte read: low byte
    bus.Write(sim::Space::Memory, kBase + 0x20, 1, 0x00);        // byte store keeps the upper bytes
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x20, 4), 0x12345600u);
    bus.Write(sim::Space::Memory, kBase + 0x24, 4, 0x55);        // occupancy is read-only
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x24, 4), 0u);
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x02, 1), 0u); // between registers: nothing
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x14, 4), 0x60u);  // LSR at 0x14
    bus.Write(sim::Space::Memory, kBase + 0x04, 4, 0xFF);        // IER: all eight bits exist
    EXPECT_EQ(bus.Read(sim::Space::Memory, kBase + 0x04, 4), 0xFFu);
}

TEST_F(BoardUartTest, DriverInitialisationSequenceGives115200WithTrigger32) {
    u.W(reg::kIirFcr, 0x00, 4);      // FCR <- 0, FIFOs off
    u.W(reg::kExtra28, 0, 4);        // extra 0x28 <- 0
    u.W(reg::kExtra20, 0, 4);        // extra 0x20 <- 0
    u.W(reg::kLcr, u.R(reg::kLcr, 4) | 0x80, 4);   // LCR |= DLAB
    u.W(reg::kRbrThr, 8, 4);         // DLL <- 8
    u.W(reg::kIer, 0, 4);            // DLM <- 0
    u.W(reg::kLcr, u.R(reg::kLcr, 4) & 0x7F, 4);   // LCR &= ~DLAB
    u.W(reg::kLcr, u.R(reg::kLcr, 4) | 0x03, 4);   // LCR |= 8 bits
    u.W(reg::kIirFcr, 0xC1, 4);      // FCR <- FIFO on, trigger bits 0xC0
    const sim::UartState s = u.uart->State();
    EXPECT_EQ(s.divisor, 8);
    EXPECT_DOUBLE_EQ(s.line.baud, 115200.0);   // 921600 / 8
    EXPECT_EQ(s.lcr, 0x03);
    EXPECT_EQ(s.rxTriggerLevel, 32u);
    EXPECT_EQ(u.R(reg::kIirFcr, 4), 0xC1u);
}

TEST_F(BoardUartTest, TriggerLevelsAreOneEightSixteenThirtyTwo) {
    const std::pair<std::uint8_t, unsigned> cases[] = {{0x01, 1}, {0x41, 8}, {0x81, 16}, {0xC1, 32}};
    u.SetDivisor(kCrawl);
    u.W(reg::kIer, 0x41);                               // IER <- unit on, received data
    for (const auto& [fcr, level] : cases) {
        u.W(reg::kIirFcr, fcr | 0x02);                  // FCR <- trigger, receive FIFO reset
        for (unsigned i = 0; i + 1 < level; ++i) u.Receive('x');
        EXPECT_EQ(u.R(reg::kIirFcr) & 0x0F, 0x01u) << level;
        u.Receive('y');
        EXPECT_EQ(u.R(reg::kIirFcr) & 0x0F, 0x04u) << level;
        EXPECT_EQ(u.R(reg::kRxFifoCount, 4), level);     // occupancy register counts them
    }
}

TEST_F(BoardUartTest, ThreMeansTransmitFifoAtMostHalfFull) {
    u.SetDivisor(8);
    u.uart->SetClockEnabled(false);       // clock off: nothing leaves the FIFO
    u.W(reg::kIirFcr, 0x07);              // FCR <- FIFOs on and reset
    u.W(reg::kIer, 0x40);                 // IER <- unit on
    for (int i = 0; i < 32; ++i) u.W(reg::kRbrThr, 'a' + (i % 26));
    EXPECT_EQ(u.R(reg::kLsr) & 0x60, 0x20u);   // 32 of 64: THRE, not TEMT
    u.W(reg::kRbrThr, 'Z');
    EXPECT_EQ(u.R(reg::kLsr) & 0x60, 0x00u);   // 33: neither
    for (int i = 0; i < 40; ++i) u.W(reg::kRbrThr, '-');
    EXPECT_EQ(u.uart->State().txFifo.size(), 64u);  // full at 64, the rest dropped
    EXPECT_EQ(u.uart->Counters().charactersDropped, 9u);
}

TEST_F(BoardUartTest, ThrEmptyCauseStaysWhileTheFifoIsStillAtMostHalfFull) {
    u.SetDivisor(8);
    u.uart->SetClockEnabled(false);       // nothing drains
    u.W(reg::kIirFcr, 0x07);
    u.W(reg::kIer, 0x42);                 // IER <- unit on, THR empty: raised (FIFO empty)
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC2u);  // IIR: THR empty (read clears it)
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);
    for (int i = 0; i < 32; ++i) u.W(reg::kRbrThr, 'a');   // 32 of 64: still half empty
    EXPECT_TRUE(sink.Level(kIrq));
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC2u);  // IIR: the FIFO still asks for data (read clears it)
    u.W(reg::kRbrThr, 'b');               // 33: more than half full, nothing pending
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);
    EXPECT_FALSE(sink.Level(kIrq));
    const SimTime start = Now();
    u.uart->SetClockEnabled(true);        // drains to half: THRE edge raises it again
    EXPECT_TRUE(sink.WaitLevel(kIrq, true, 5s));
    // 33 queued: the first one moves to the shift register at once, which leaves 32.
    EXPECT_EQ(NsSince(start), 0);
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC2u);
}

TEST_F(BoardUartTest, InterruptsGatedByUnitEnableNotOut2) {
    u.SetDivisor(kCrawl);
    u.W(reg::kIirFcr, 0x01);
    u.W(reg::kIer, 0x40 | 0x02);          // IER <- unit on, THR empty; MCR stays 0 (OUT2 clear)
    EXPECT_TRUE(sink.Level(kIrq));        // asserted without OUT2
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC2u);
    u.W(reg::kIer, 0x00);
    u.W(reg::kIer, 0x02);                 // IER <- THR empty, unit off: the cause is there...
    EXPECT_EQ(u.uart->State().iir, 0xC2);
    EXPECT_FALSE(sink.Level(kIrq));       // ...but no interrupt
    u.W(reg::kIer, 0x42);                 // unit on: it appears
    EXPECT_TRUE(sink.Level(kIrq));
}

TEST_F(BoardUartTest, UnitDisabledOrClockOffNeitherSendsNorReceives) {
    sim::ScriptedPeer peer("peer");
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    u.SetDivisor(8);
    peer.SetSettings(sim::Settings(115200));
    u.W(reg::kIirFcr, 0x07);
    u.W(reg::kIer, 0x40);                            // unit on
    peer.Send("ab");
    ASSERT_TRUE(u.uart->WaitRxFifoCount(2, 5s));
    u.W(reg::kIer, 0x00);                            // unit off
    peer.Send("cd");
    ASSERT_TRUE(peer.WaitSent(5s));
    u.W(reg::kRbrThr, 'T');
    EXPECT_EQ(u.R(reg::kRxFifoCount, 4), 2u);        // kept what it had, took nothing new
    EXPECT_EQ(u.uart->State().txFifo.size(), 1u);    // and sends nothing
    u.uart->SetClockEnabled(false);                  // clock off, then unit on
    u.W(reg::kIer, 0x40);
    peer.Send("ef");
    ASSERT_TRUE(peer.WaitSent(5s));
    EXPECT_EQ(u.R(reg::kRxFifoCount, 4), 2u);
    EXPECT_EQ(u.uart->State().txFifo.size() + (u.uart->State().transmitting ? 1 : 0), 1u);
    EXPECT_TRUE(peer.ReceivedBytes().empty());
    u.uart->SetClockEnabled(true);                   // clock on: the waiting byte goes out
    ASSERT_TRUE(peer.WaitForReceived(1, 5s));
    EXPECT_EQ(peer.ReceivedBytes(), std::vector<std::uint8_t>{'T'});
    EXPECT_EQ(u.R(reg::kRbrThr), static_cast<std::uint32_t>('a'));
    EXPECT_EQ(u.R(reg::kRbrThr), static_cast<std::uint32_t>('b'));
    EXPECT_EQ(u.uart->Counters().charactersDropped, 4u);  // c, d, e, f
}

TEST_F(BoardUartTest, MsrFollowsInputsInEveryState) {
    u.uart->SetClockEnabled(false);                  // unit off and clock off
    u.uart->OnModemInput(sim::ModemSignal::Dcd, true);
    u.uart->OnModemInput(sim::ModemSignal::Cts, true);
    EXPECT_EQ(u.R(reg::kMsr), 0x99u);                // MSR: DCD, CTS and their deltas
    u.uart->OnModemInput(sim::ModemSignal::Cts, false);
    EXPECT_EQ(u.R(reg::kMsr), 0x81u);
}

TEST_F(BoardUartTest, CharacterTimeOutNeedsIerBit4) {
    u.SetDivisor(768);                   // 1200 baud: time-out 33 ms
    u.W(reg::kIirFcr, 0xC1);             // trigger 32
    u.W(reg::kIer, 0x41);                // unit on, received data, no time-out enable
    u.Receive('k');
    sim::SleepFor(60ms);
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u); // IIR: no time-out without bit 4
    u.W(reg::kIer, 0x51);                // IER <- bit 4 on: the time-out shows at once (it has passed)
    EXPECT_EQ(u.R(reg::kIirFcr), 0xCCu);
    EXPECT_TRUE(sink.Level(kIrq));
}

}  // namespace
