// Faults the models can show: a cause that never clears, a THR-empty interrupt that never comes
// back, a transmitter that never empties, overrun, line errors and modem changes from the peer.
#include <gtest/gtest.h>

#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "tests/sim/uart_test_util.h"

namespace {

using namespace simtest;

constexpr unsigned kIrq = 9;

class UartFaultTest : public ::testing::Test {
protected:
    // The divisor has to give the peer's 115200, or bytes would arrive garbled. MCR 0x08 sets
    // OUT2, without which this variant keeps its interrupt line low whatever is pending.
    UartFaultTest() {
        peer.SetSettings(kSettings);
        cable = sim::SerialLine::Straight(*u.uart, peer);
        u.SetDivisor(1);
        u.W(reg::kIirFcr, 0x07);
        u.W(reg::kMcr, 0x08);
    }
    const sim::LineSettings kSettings = sim::Settings(115200);
    UartOnBus u{sim::kUart16550, kIrq, sim::Space::Io, 0x3E8};
    sim::ScriptedPeer peer{"peer"};
    // Declared after both ends it joins, so it is destroyed before them.
    std::unique_ptr<sim::SerialLine> cable;
    TestIrqSink& sink = TestIrqSink::Installed();
};

TEST_F(UartFaultTest, StuckCauseKeepsIirAndTheLineAsserted) {
    // The fields are, in order, the IIR cause to hold, losing the THR-empty interrupt, and
    // stopping the transmitter. Cause 0x06 reads as 0xC6 because the enabled FIFOs add 0xC0.
    u.uart->SetFaults(sim::UartFaults{0x06, false, false});
    EXPECT_TRUE(sink.Level(kIrq));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(u.R(reg::kIirFcr), 0xC6u);   // IIR: line status, every time
        u.R(reg::kLsr);                          // LSR read would clear a real one
    }
    u.W(reg::kIer, 0x00);
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC6u);         // not even disabling it helps
    EXPECT_TRUE(sink.Level(kIrq));
    u.W(reg::kMcr, 0x00);                        // the OUT2 gate still works
    EXPECT_FALSE(sink.Level(kIrq));
    u.W(reg::kMcr, 0x08);
    u.uart->SetFaults({});
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);
    EXPECT_FALSE(sink.Level(kIrq));
}

TEST_F(UartFaultTest, LostThrEmptyInterruptNeverReturns) {
    const unsigned edgesBefore = sink.RisingEdges(kIrq);  // the sink is the process's
    u.uart->SetFaults(sim::UartFaults{std::nullopt, true, false});
    u.W(reg::kIer, 0x02);                        // enabling with THRE would raise it: not now
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);
    u.W(reg::kRbrThr, 'a');
    ASSERT_TRUE(peer.WaitForReceived(1, 5s));
    ASSERT_TRUE(u.uart->WaitTransmitterIdle(5s));
    EXPECT_EQ(u.R(reg::kLsr) & 0x60, 0x60u);     // LSR itself says empty
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);         // but no THR-empty cause
    // Compares the count, not the level, so that even a brief rise would be caught. The UART's own
    // counter below can be compared with 0 because the fixture builds a new UART for each test.
    EXPECT_EQ(sink.RisingEdges(kIrq), edgesBefore);
    EXPECT_EQ(u.uart->Counters().interruptsRaised, 0u);
    u.uart->SetFaults({});
    // IER still holds 0x02, so the interrupt needs no second enable.
    u.W(reg::kRbrThr, 'b');
    EXPECT_TRUE(sink.WaitLevel(kIrq, true, 5s)); // healthy again
}

TEST_F(UartFaultTest, StuckTransmitterNeverEmpties) {
    u.uart->SetFaults(sim::UartFaults{std::nullopt, false, true});
    u.W(reg::kRbrThr, 'x');
    // A frame of 10 bits at 115200 takes about 87 us, so 50 ms without going idle means stopped,
    // not slow.
    EXPECT_FALSE(u.uart->WaitTransmitterIdle(50ms));
    EXPECT_EQ(u.R(reg::kLsr) & 0x60, 0x00u);     // LSR: neither THRE nor TEMT
    EXPECT_TRUE(peer.ReceivedBytes().empty());
    const SimTime freed = Now();
    u.uart->SetFaults({});                       // the frame starts when the transmitter runs again
    ASSERT_TRUE(peer.WaitForReceived(1, 5s));
    EXPECT_FRAMES(NsSince(freed), 1, kSettings);
    EXPECT_EQ(peer.ReceivedBytes(), std::vector<std::uint8_t>{'x'});
}

TEST_F(UartFaultTest, InjectedOverrunShowsOnce) {
    u.W(reg::kIer, 0x04);
    u.uart->InjectOverrun();
    EXPECT_TRUE(sink.Level(kIrq));
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC6u);
    // Reading IIR left the overrun pending; this LSR read clears the bit and with it the
    // interrupt, so the next read shows 0.
    EXPECT_EQ(u.R(reg::kLsr) & 0x02, 0x02u);
    EXPECT_EQ(u.R(reg::kLsr) & 0x02, 0x00u);
    EXPECT_FALSE(sink.Level(kIrq));
    EXPECT_EQ(u.uart->Counters().overruns, 1u);
}

TEST_F(UartFaultTest, PeerSendsParityAndFramingErrorsAndBreak) {
    // 0x03 selects 8 data bits, 0x08 turns parity on and 0x10 makes it even. The peer changes to
    // the same format, so the only errors are the ones it injects.
    u.W(reg::kLcr, 0x1B);                        // 8E1
    peer.SetSettings(sim::Settings(115200, 8, sim::Parity::Even));
    const std::uint8_t bytes[] = {'p', 'f'};
    peer.SendWithErrors({bytes, 1}, true, false);
    peer.SendWithErrors({bytes + 1, 1}, false, true);
    peer.Send("ok");
    peer.SendBreak();
    ASSERT_TRUE(u.uart->WaitRxFifoCount(5, 5s));
    struct Expect {
        std::uint8_t value;
        std::uint8_t lsrErrors;  // bits 2-4
    } expected[] = {{'p', 0x04}, {'f', 0x08}, {'o', 0}, {'k', 0}, {0, 0x18}};
    for (const Expect& e : expected) {
        // The error bits describe the character at the head of the FIFO, so LSR has to be read
        // before RBR removes that character.
        EXPECT_EQ(u.R(reg::kLsr) & 0x1C, e.lsrErrors) << e.value;
        EXPECT_EQ(u.R(reg::kRbrThr), e.value);
    }
    const sim::UartCounters c = u.uart->Counters();
    EXPECT_EQ(c.parityErrors, 1u);
    // The bad frame 'f' and the break both count as framing errors, while lineErrors counts
    // characters: 'p', 'f' and the break make 3.
    EXPECT_EQ(c.framingErrors, 2u);
    EXPECT_EQ(c.breaksReceived, 1u);
    EXPECT_EQ(c.lineErrors, 3u);
}

TEST_F(UartFaultTest, PeerModemLinesReachMsrWithDeltasAndInterrupt) {
    u.W(reg::kIer, 0x08);
    // Clears deltas left over from before the steps, so the first one shows CTS alone.
    u.R(reg::kMsr);
    struct Step {
        sim::ModemSignal signal;
        bool level;
        // The high nibble holds the levels (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80) and the low
        // nibble the changes since the last MSR read. RI sets its delta only when it falls: its
        // rise gives 0x70 with no delta, its fall 0x34. DCD then gives 0x80 + 0x30 + 0x08 = 0xB8.
        std::uint8_t msr;
    } steps[] = {
        {sim::ModemSignal::Cts, true, 0x11},
        {sim::ModemSignal::Dsr, true, 0x32},
        {sim::ModemSignal::Ri, true, 0x70},
        {sim::ModemSignal::Ri, false, 0x34},
        {sim::ModemSignal::Dcd, true, 0xB8},
    };
    for (const Step& s : steps) {
        peer.SetModemLine(s.signal, s.level);
        // Without a delta there is no modem interrupt to expect, which skips the rise of RI.
        // Otherwise IIR shows cause 0 plus the FIFO bits, and the MSR read below releases the
        // line.
        if (s.msr & 0x0F) {
            EXPECT_TRUE(sink.Level(kIrq)) << sim::ToString(s.signal);
            EXPECT_EQ(u.R(reg::kIirFcr), 0xC0u);
        }
        EXPECT_EQ(u.R(reg::kMsr), s.msr) << sim::ToString(s.signal) << s.level;
        EXPECT_FALSE(sink.Level(kIrq));
    }
}

TEST_F(UartFaultTest, PowerLossStopsTransferAndDropsTheLine) {
    u.W(reg::kIer, 0x02);
    EXPECT_TRUE(sink.Level(kIrq));
    // The stopped transmitter holds 'q' inside the UART until the power goes. The fault is lifted
    // before the checks, so it cannot be what keeps the byte from the peer.
    u.uart->SetFaults(sim::UartFaults{std::nullopt, false, true});
    u.W(reg::kRbrThr, 'q');
    u.uart->SetPowered(false);
    EXPECT_FALSE(sink.Level(kIrq));
    u.uart->SetFaults({});
    peer.Send("zz");
    // Both characters must have left the peer first, or an empty receive FIFO would prove nothing.
    ASSERT_TRUE(peer.WaitSent(5s));
    EXPECT_TRUE(u.uart->State().rxFifo.empty());  // no power, no receiver
    EXPECT_TRUE(peer.ReceivedBytes().empty());    // and the queued byte is gone
    u.uart->SetPowered(true);
    EXPECT_TRUE(u.uart->State().txFifo.empty());
}

}  // namespace
