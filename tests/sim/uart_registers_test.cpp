// The 16550 model read like its data sheet: one commented line per register access.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "sim/sim_thread.h"
#include "tests/sim/uart_test_util.h"

namespace {

using namespace simtest;

constexpr unsigned kIrq = 5;
constexpr std::uint64_t kIoBase = 0x3F8;
// Divisor 0xFFFF: 1.76 baud, a frame takes seconds, so nothing moves or times out on its own.
constexpr unsigned kCrawl = 0xFFFF;

class Uart16550Test : public ::testing::Test {
protected:
    UartOnBus u{sim::kUart16550, kIrq, sim::Space::Io, kIoBase};
    TestIrqSink& sink = TestIrqSink::Installed();
};

// --- Layout and divisor latch, over strides and address spaces ---------------------------------

struct LayoutCase {
    unsigned stride;
    sim::Space space;
    std::uint64_t base;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << "stride " << c.stride << (c.space == sim::Space::Io ? " io" : " memory");
}

class Uart16550Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Uart16550Layout, RegistersSitAtStrideAndDlabSelectsTheLatch) {
    const LayoutCase c = GetParam();
    UartOnBus u(sim::kUart16550, kIrq, c.space, c.base, c.stride);
    auto& bus = sim::Bus::Instance();
    bus.Write(c.space, c.base + 7 * c.stride, 1, 0x5A);                 // SCR <- 0x5A
    EXPECT_EQ(bus.Read(c.space, c.base + 7 * c.stride, 1), 0x5Au);      // SCR reads back
    bus.Write(c.space, c.base + 3 * c.stride, 1, 0x83);                 // LCR <- DLAB | 8 bits
    bus.Write(c.space, c.base + 0 * c.stride, 1, 0x0C);                 // DLL <- 12
    bus.Write(c.space, c.base + 1 * c.stride, 1, 0x00);                 // DLM <- 0
    EXPECT_EQ(bus.Read(c.space, c.base + 0 * c.stride, 1), 0x0Cu);      // DLL reads back under DLAB
    bus.Write(c.space, c.base + 3 * c.stride, 1, 0x03);                 // LCR <- 8N1, DLAB off
    EXPECT_EQ(bus.Read(c.space, c.base + 1 * c.stride, 1), 0x00u);      // IER, not DLM, once DLAB is off
    bus.Write(c.space, c.base + 1 * c.stride, 1, 0xFF);                 // IER <- 0xFF
    EXPECT_EQ(bus.Read(c.space, c.base + 1 * c.stride, 1), 0x0Fu);      // only bits 0-3 exist
    // A 32-bit read gives the byte where registers are 4 apart; closer, it reaches every register
    // it covers: LCR and MCR at stride 2, LCR, MCR, LSR (THRE | TEMT) and MSR at stride 1.
    const std::uint32_t wide = c.stride == 1 ? 0x00600003u : 0x03u;
    EXPECT_EQ(bus.Read(c.space, c.base + 3 * c.stride, 4), wide);
    EXPECT_EQ(u.uart->Counters().wideAccesses, c.stride < 4 ? 1u : 0u);
    EXPECT_EQ(u.uart->State().divisor, 12);
    EXPECT_DOUBLE_EQ(u.uart->CurrentLineSettings().baud, 9600.0);       // 115200 / 12
}

INSTANTIATE_TEST_SUITE_P(Strides, Uart16550Layout,
                         ::testing::Values(LayoutCase{1, sim::Space::Io, 0x3F8}, LayoutCase{4, sim::Space::Io, 0x2F8},
                                           LayoutCase{4, sim::Space::Memory, 0x10000000},
                                           LayoutCase{2, sim::Space::Memory, 0x10001000}));

// A driver that writes a byte register with a 32-bit access, on a UART whose registers are a byte
// apart, writes the three registers above it too: here it means to set IER, and also turns the
// FIFOs off, changes the frame to 5N1 and drops the modem outputs.
TEST_F(Uart16550Test, WideWriteReachesEveryRegisterItCovers) {
    u.SetDivisor(12);
    u.W(reg::kIirFcr, 0x07);  // FIFOs on
    u.W(reg::kMcr, 0x0B);     // DTR, RTS, OUT2
    sim::Bus::Instance().Write(sim::Space::Io, kIoBase + reg::kIer, 4, 0x00000005u);
    const sim::UartState s = u.uart->State();
    EXPECT_EQ(s.ier, 0x05u);
    EXPECT_FALSE(s.fifoEnabled);
    EXPECT_EQ(s.lcr, 0x00u);
    EXPECT_EQ(s.mcr, 0x00u);
    EXPECT_EQ(s.line.format.dataBits, 5u);
    EXPECT_EQ(u.uart->Counters().wideAccesses, 1u);
}

TEST_F(Uart16550Test, ResetValuesAsTheDataSheetGivesThem) {
    EXPECT_EQ(u.R(reg::kIer), 0x00u);   // IER: nothing enabled
    EXPECT_EQ(u.R(reg::kIirFcr), 0x01u); // IIR: nothing pending, FIFOs off
    EXPECT_EQ(u.R(reg::kLcr), 0x00u);
    EXPECT_EQ(u.R(reg::kMcr), 0x00u);
    EXPECT_EQ(u.R(reg::kLsr), 0x60u);   // LSR: THRE and TEMT
    EXPECT_EQ(u.R(reg::kMsr), 0x00u);   // MSR: no inputs, no deltas
}

TEST_F(Uart16550Test, LineControlGivesTheFrameFormat) {
    struct Case {
        std::uint8_t lcr;
        unsigned bits;
        sim::Parity parity;
        sim::StopBits stop;
    } cases[] = {
        {0x03, 8, sim::Parity::None, sim::StopBits::One},   {0x1A, 7, sim::Parity::Even, sim::StopBits::One},
        {0x0B, 8, sim::Parity::Odd, sim::StopBits::One},    {0x2B, 8, sim::Parity::Mark, sim::StopBits::One},
        {0x3B, 8, sim::Parity::Space, sim::StopBits::One},  {0x07, 8, sim::Parity::None, sim::StopBits::Two},
        {0x04, 5, sim::Parity::None, sim::StopBits::OneAndHalf},
    };
    for (const Case& c : cases) {
        u.W(reg::kLcr, c.lcr);
        const sim::FrameFormat f = u.uart->CurrentLineSettings().format;
        EXPECT_EQ(f.dataBits, c.bits) << std::hex << int(c.lcr);
        EXPECT_EQ(f.parity, c.parity) << std::hex << int(c.lcr);
        EXPECT_EQ(f.stopBits, c.stop) << std::hex << int(c.lcr);
    }
}

// --- Receive FIFO trigger levels ------------------------------------------------------------------

struct TriggerCase {
    std::uint8_t fcr;
    unsigned level;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << "trigger " << c.level; }

class Uart16550Trigger : public Uart16550Test, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(Uart16550Trigger, ReceivedDataCauseAtTheTriggerLevel) {
    u.SetDivisor(kCrawl);
    u.W(reg::kIirFcr, GetParam().fcr);   // FCR <- FIFO on with this trigger
    u.W(reg::kMcr, 0x08);                // MCR <- OUT2: interrupt output connected
    u.W(reg::kIer, 0x01);                // IER <- received data
    for (unsigned i = 0; i + 1 < GetParam().level; ++i) u.Receive(static_cast<std::uint8_t>('a' + i));
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u); // IIR: below the trigger nothing is pending
    EXPECT_FALSE(sink.Level(kIrq));
    u.Receive('!');
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC4u); // IIR: received data available
    EXPECT_TRUE(sink.Level(kIrq));
    EXPECT_EQ(u.R(reg::kLsr) & 0x01, 0x01u);  // LSR: data ready
    u.R(reg::kRbrThr);                   // RBR: one character out drops below the trigger
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);
}

INSTANTIATE_TEST_SUITE_P(Levels, Uart16550Trigger,
                         ::testing::Values(TriggerCase{0x01, 1}, TriggerCase{0x41, 4}, TriggerCase{0x81, 8},
                                           TriggerCase{0xC1, 14}));

// --- Interrupt priority ---------------------------------------------------------------------------

TEST_F(Uart16550Test, IirReportsCausesInPriorityOrder) {
    u.SetDivisor(kCrawl);
    u.W(reg::kIirFcr, 0x01);                                  // FCR <- FIFO on, trigger 1
    u.W(reg::kMcr, 0x08);                                     // MCR <- OUT2
    u.uart->OnModemInput(sim::ModemSignal::Cts, true);        // modem status: delta CTS
    sim::LineChar bad = FrameFor(*u.uart, 'p');
    bad.parityError = true;
    u.W(reg::kLcr, 0x0B);                                     // LCR <- 8O1, so parity is checked
    bad.settings = u.uart->CurrentLineSettings();
    u.uart->OnLineCharacter(bad);                             // line status + received data
    u.W(reg::kIer, 0x0F);                                     // IER <- all four; THR empty raised now
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC6u);                      // IIR: line status first
    EXPECT_EQ(u.R(reg::kLsr) & 0x05, 0x05u);                  // LSR: data ready, parity error (clears it)
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC4u);                      // IIR: then received data
    EXPECT_EQ(u.R(reg::kRbrThr), static_cast<std::uint32_t>('p'));  // RBR: the character
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC2u);                      // IIR: then THR empty (this read clears it)
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC0u);                      // IIR: then modem status
    EXPECT_EQ(u.R(reg::kMsr), 0x11u);                         // MSR: CTS with delta CTS (clears it)
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);                      // IIR: nothing left
    EXPECT_FALSE(sink.Level(kIrq));
}

// --- THR empty --------------------------------------------------------------------------------

TEST_F(Uart16550Test, ThrEmptyRaisedByEnableAndByEmptyingClearedByIirOrThr) {
    u.W(reg::kMcr, 0x08);                // MCR <- OUT2; divisor 0: transmitter stopped
    u.W(reg::kIer, 0x02);                // IER <- THR empty while THRE: raised
    EXPECT_EQ(u.R(reg::kIirFcr), 0x02u); // IIR: THR empty (read clears it)
    EXPECT_EQ(u.R(reg::kIirFcr), 0x01u); // IIR: gone
    u.W(reg::kIer, 0x02);                // IER <- same value again: no new cause
    EXPECT_EQ(u.R(reg::kIirFcr), 0x01u);
    u.W(reg::kIer, 0x00);                // IER <- off
    u.W(reg::kIer, 0x02);                // IER <- on again: raised
    EXPECT_TRUE(sink.Level(kIrq));
    u.W(reg::kRbrThr, 'x');              // THR <- byte: clears the cause, THRE drops
    EXPECT_EQ(u.R(reg::kIirFcr), 0x01u);
    EXPECT_EQ(u.R(reg::kLsr) & 0x60, 0x00u);  // LSR: neither THRE nor TEMT
    EXPECT_FALSE(sink.Level(kIrq));
    const SimTime start = Now();
    u.SetDivisor(12);                    // baud generator on: the byte moves to the shift register
    EXPECT_TRUE(sink.Level(kIrq));       // at once, so THRE comes back at once
    EXPECT_EQ(u.R(reg::kIirFcr), 0x02u); // IIR: THR empty again while the frame is shifting
    EXPECT_EQ(u.R(reg::kLsr) & 0x60, 0x20u);  // LSR: THRE, not yet TEMT
    EXPECT_TRUE(u.uart->WaitTransmitterIdle(5s));
    EXPECT_FRAMES(NsSince(start), 1, sim::Settings(9600));  // TEMT one frame later
    EXPECT_EQ(u.R(reg::kLsr) & 0x60, 0x60u);  // LSR: THRE and TEMT once the frame is out
}

// --- LSR error-at-head semantics ------------------------------------------------------------------

TEST_F(Uart16550Test, LineErrorsShowWhenTheirCharacterReachesTheHead) {
    u.SetDivisor(kCrawl, 0x1B);          // 8E1
    u.W(reg::kIirFcr, 0x01);             // FCR <- FIFO on
    u.Receive('A');
    sim::LineChar bad = FrameFor(*u.uart, 'B');
    bad.parityError = true;
    u.uart->OnLineCharacter(bad);
    sim::LineChar frame = FrameFor(*u.uart, 'C');
    frame.framingError = true;
    u.uart->OnLineCharacter(frame);
    EXPECT_EQ(u.R(reg::kLsr) & 0x8F, 0x81u);         // LSR: data ready, an error somewhere in the FIFO
    EXPECT_EQ(u.R(reg::kRbrThr), 0x41u);             // RBR: 'A' was clean
    EXPECT_EQ(u.R(reg::kLsr) & 0x8F, 0x85u);         // LSR: 'B' at the head: parity error, FIFO error
    EXPECT_EQ(u.R(reg::kLsr) & 0x8F, 0x81u);         // LSR: read cleared 'B''s error; 'C' still has one
    EXPECT_EQ(u.R(reg::kRbrThr), 0x42u);             // RBR: 'B'
    EXPECT_EQ(u.R(reg::kLsr) & 0x8F, 0x89u);         // LSR: 'C' at the head: framing error
    EXPECT_EQ(u.R(reg::kLsr) & 0x8F, 0x01u);         // LSR: cleared, no error left in the FIFO
    EXPECT_EQ(u.R(reg::kRbrThr), 0x43u);             // RBR: 'C'
    EXPECT_EQ(u.R(reg::kLsr) & 0x01, 0x00u);         // LSR: empty
    EXPECT_EQ(u.uart->Counters().lineErrors, 2u);
}

// --- Overrun --------------------------------------------------------------------------------------

struct OverrunCase {
    std::uint8_t fcr;
    unsigned capacity;
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << "capacity " << c.capacity; }

class Uart16550Overrun : public Uart16550Test, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(Uart16550Overrun, CharacterCompletingIntoAFullFifoIsLost) {
    u.SetDivisor(kCrawl);
    u.W(reg::kIirFcr, GetParam().fcr);
    for (unsigned i = 0; i < GetParam().capacity + 3; ++i) u.Receive(static_cast<std::uint8_t>(i));
    EXPECT_EQ(u.uart->State().rxFifo.size(), GetParam().capacity);
    EXPECT_EQ(u.R(reg::kLsr) & 0x03, 0x03u);         // LSR: data ready, overrun
    EXPECT_EQ(u.R(reg::kLsr) & 0x02, 0x00u);         // LSR: overrun cleared by the read
    for (unsigned i = 0; i < GetParam().capacity; ++i) {
        EXPECT_EQ(u.R(reg::kRbrThr), i);             // RBR: the characters that fitted, in order
    }
    EXPECT_EQ(u.uart->Counters().overruns, 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Uart16550Overrun, ::testing::Values(OverrunCase{0x01, 16}, OverrunCase{0x00, 1}));

// --- Break ----------------------------------------------------------------------------------------

TEST_F(Uart16550Test, ReceivedBreakIsAZeroCharacterWithBreakAndFraming) {
    u.SetDivisor(kCrawl);
    u.W(reg::kIirFcr, 0x01);
    u.W(reg::kMcr, 0x08);
    u.W(reg::kIer, 0x04);                            // IER <- line status only
    sim::LineChar brk = FrameFor(*u.uart, 0x55);
    brk.breakCondition = true;
    u.uart->OnLineCharacter(brk);
    EXPECT_TRUE(sink.Level(kIrq));
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC6u);             // IIR: line status
    EXPECT_EQ(u.R(reg::kLsr) & 0x9F, 0x99u);         // LSR: data ready, framing, break, FIFO error
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);             // IIR: cleared by the LSR read
    EXPECT_EQ(u.R(reg::kRbrThr), 0x00u);             // RBR: a zero character
    EXPECT_EQ(u.uart->Counters().breaksReceived, 1u);
}

// --- Modem status ---------------------------------------------------------------------------------

TEST_F(Uart16550Test, MsrDeltasClearOnReadAndRingCountsTrailingEdges) {
    struct Step {
        sim::ModemSignal signal;
        bool level;
        std::uint8_t msr;  // first read after the change
        std::uint8_t again;  // second read
    } steps[] = {
        {sim::ModemSignal::Cts, true, 0x11, 0x10},   // delta CTS
        {sim::ModemSignal::Dsr, true, 0x32, 0x30},   // delta DSR
        {sim::ModemSignal::Ri, true, 0x70, 0x70},    // ring rising: no delta (trailing edge only)
        {sim::ModemSignal::Ri, false, 0x34, 0x30},   // ring falling: trailing-edge ring
        {sim::ModemSignal::Dcd, true, 0xB8, 0xB0},   // delta DCD
        {sim::ModemSignal::Cts, false, 0xA1, 0xA0},
    };
    for (const Step& s : steps) {
        u.uart->OnModemInput(s.signal, s.level);
        EXPECT_EQ(u.R(reg::kMsr), s.msr) << sim::ToString(s.signal) << s.level;
        EXPECT_EQ(u.R(reg::kMsr), s.again) << sim::ToString(s.signal) << s.level;
    }
}

TEST_F(Uart16550Test, ModemStatusInterruptFollowsDeltas) {
    u.W(reg::kMcr, 0x08);
    u.W(reg::kIer, 0x08);                              // IER <- modem status
    u.uart->OnModemInput(sim::ModemSignal::Dcd, true);
    EXPECT_TRUE(sink.Level(kIrq));
    EXPECT_EQ(u.R(reg::kIirFcr), 0x00u);               // IIR: modem status
    EXPECT_EQ(u.R(reg::kMsr), 0x88u);                  // MSR: DCD, delta DCD; clears the cause
    EXPECT_FALSE(sink.Level(kIrq));
}

// An edge-triggered line (an ISA slot) pulses for each new cause once the last one was cleared.
// Here the first pulse is still under way when the cause is read away and a new one comes, each
// from its own thread: the new cause must still reach the controller as a second edge, or the
// interrupt thread that read "no interrupt" waits for ever with a cause pending.
TEST(Uart16550EdgeLineTest, CauseArrivingWhileTheLineIsBusyStillMakesAnEdge) {
    constexpr unsigned kEdgeIrq = 11;
    TestIrqSink& sink = TestIrqSink::Installed();
    sim::UartModel uart(sim::kUart16550, sim::UartConfig{"edge", 0, static_cast<int>(kEdgeIrq), true});
    uart.WriteRegister(reg::kMcr, 0x08);                    // MCR <- OUT2
    uart.WriteRegister(reg::kIer, 0x08);                    // IER <- modem status
    const unsigned before = sink.RisingEdges(kEdgeIrq);

    std::mutex mutex;
    std::condition_variable released;
    bool hold = true;
    sink.SetEdgeHook([&](unsigned irq) {
        if (irq != kEdgeIrq) return;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return !hold; });
    });
    // Each step runs outside the clock's view: it may block on the pulse held above.
    auto step = [&](const char* name, std::function<void()> body) {
        return sim::Thread(name, [body] {
            sim::SimClock::ExternalBlock outside("test step");
            body();
        });
    };
    auto deltas = [&] { return uart.State().msr & 0x0F; };
    sim::Thread raise = step("raise", [&] { uart.OnModemInput(sim::ModemSignal::Dcd, true); });
    ASSERT_TRUE(Eventually([&] { return sink.RisingEdges(kEdgeIrq) == before + 1; }));
    sim::Thread clear = step("clear", [&] { uart.ReadRegister(reg::kMsr); });  // MSR: clears the delta
    ASSERT_TRUE(Eventually([&] { return deltas() == 0; }));
    sim::Thread again = step("again", [&] { uart.OnModemInput(sim::ModemSignal::Dcd, false); });
    ASSERT_TRUE(Eventually([&] { return deltas() != 0; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
    }
    released.notify_all();
    raise.join();
    clear.join();
    again.join();
    sink.SetEdgeHook(nullptr);
    EXPECT_EQ(sink.RisingEdges(kEdgeIrq), before + 2);
    EXPECT_EQ(uart.ReadRegister(reg::kIirFcr) & 0x0F, 0x00u);  // IIR: the new modem status cause
}

// --- Loopback -------------------------------------------------------------------------------------

TEST_F(Uart16550Test, LoopbackWiresOutputsToInputsAndTxToRx) {
    struct Case {
        std::uint8_t mcr;
        std::uint8_t msrLines;
    } cases[] = {
        {0x10 | 0x02, 0x10},  // RTS -> CTS
        {0x10 | 0x01, 0x20},  // DTR -> DSR
        {0x10 | 0x04, 0x40},  // OUT1 -> RI
        {0x10 | 0x08, 0x80},  // OUT2 -> DCD
        {0x10 | 0x0F, 0xF0},
    };
    for (const Case& c : cases) {
        u.W(reg::kMcr, c.mcr);
        EXPECT_EQ(u.R(reg::kMsr) & 0xF0, c.msrLines) << std::hex << int(c.mcr);
        EXPECT_FALSE(u.uart->DrivenOutputs().Get(sim::ModemSignal::Rts));  // the cable sees nothing
        EXPECT_FALSE(u.uart->DrivenOutputs().Get(sim::ModemSignal::Dtr));
        u.W(reg::kMcr, 0x10);
        u.R(reg::kMsr);
    }
    u.SetDivisor(1);
    u.W(reg::kIirFcr, 0x01);
    u.uart->OnLineCharacter(FrameFor(*u.uart, 'z'));   // from the cable: ignored in loopback
    u.W(reg::kRbrThr, 'L');                            // THR <- 'L' comes back on RX
    ASSERT_TRUE(u.uart->WaitRxFifoCount(1, 5s));
    EXPECT_EQ(u.R(reg::kRbrThr), static_cast<std::uint32_t>('L'));
    EXPECT_EQ(u.R(reg::kLsr) & 0x01, 0x00u);
}

// --- OUT2 gating ----------------------------------------------------------------------------------

TEST_F(Uart16550Test, Out2GatesTheInterruptOutput) {
    u.SetDivisor(kCrawl);
    u.W(reg::kIer, 0x01);
    u.Receive('q');
    EXPECT_EQ(u.R(reg::kIirFcr), 0x04u);   // IIR: cause pending (FIFOs off)...
    EXPECT_FALSE(sink.Level(kIrq));        // ...but OUT2 is clear: no interrupt
    u.W(reg::kMcr, 0x08);                  // MCR <- OUT2
    EXPECT_TRUE(sink.Level(kIrq));
    u.W(reg::kMcr, 0x00);                  // MCR <- 0
    EXPECT_FALSE(sink.Level(kIrq));
    EXPECT_EQ(u.uart->Counters().interruptsRaised, 1u);
}

// --- FIFO control ---------------------------------------------------------------------------------

TEST_F(Uart16550Test, FifoControlResetsAndEnables) {
    u.SetDivisor(kCrawl);
    u.W(reg::kIirFcr, 0x01);              // FCR <- FIFO on
    for (int i = 0; i < 5; ++i) u.Receive('a');
    EXPECT_EQ(u.uart->State().rxFifo.size(), 5u);
    u.W(reg::kIirFcr, 0x03);              // FCR <- receive FIFO reset
    EXPECT_TRUE(u.uart->State().rxFifo.empty());
    u.W(reg::kIirFcr, 0xC1);              // FCR <- trigger 14
    EXPECT_EQ(u.uart->State().rxTriggerLevel, 14u);
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);  // IIR: FIFO bits set
    for (int i = 0; i < 3; ++i) u.Receive('b');
    u.W(reg::kIirFcr, 0x00);              // FCR <- FIFO off: both FIFOs emptied
    EXPECT_TRUE(u.uart->State().rxFifo.empty());
    EXPECT_EQ(u.R(reg::kIirFcr), 0x01u);  // IIR: no FIFO bits
}

// --- Character time-out ---------------------------------------------------------------------------

TEST_F(Uart16550Test, CharacterTimeOutAfterFourCharacterTimes) {
    u.SetDivisor(96);                     // 1200 baud 8N1: a frame is 8.33 ms, the time-out 33 ms
    u.W(reg::kIirFcr, 0x81);              // FCR <- FIFO on, trigger 8
    u.W(reg::kMcr, 0x08);
    u.W(reg::kIer, 0x01);
    const SimTime start = Now();
    u.Receive('t');
    sim::SleepUntil(start + 33ms);
    EXPECT_FALSE(sink.Level(kIrq));       // not a moment early
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);
    ASSERT_TRUE(sink.WaitLevel(kIrq, true, 5s));
    ASSERT_TRUE(sink.LastRise(kIrq).has_value());
    EXPECT_FRAMES(NsBetween(start, *sink.LastRise(kIrq)), 4, sim::Settings(1200));
    EXPECT_EQ(u.R(reg::kIirFcr), 0xCCu);  // IIR: character time-out
    EXPECT_EQ(u.R(reg::kRbrThr), static_cast<std::uint32_t>('t'));  // RBR: reading clears it
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC1u);
}

TEST_F(Uart16550Test, ReadingRestartsTheTimeOut) {
    u.SetDivisor(96);                     // time-out 33 ms
    u.W(reg::kIirFcr, 0x81);
    u.W(reg::kMcr, 0x08);
    u.W(reg::kIer, 0x01);
    u.Receive('1');
    u.Receive('2');
    sim::SleepFor(10ms);
    const SimTime read = Now();
    u.R(reg::kRbrThr);                    // RBR: activity restarts the four character times
    ASSERT_TRUE(sink.WaitLevel(kIrq, true, 5s));
    ASSERT_TRUE(sink.LastRise(kIrq).has_value());
    EXPECT_FRAMES(NsBetween(read, *sink.LastRise(kIrq)), 4, sim::Settings(1200));
    EXPECT_EQ(u.R(reg::kIirFcr), 0xCCu);
}

TEST_F(Uart16550Test, EveryReceivedCharacterRestartsTheTimeOut) {
    u.SetDivisor(96);                     // 1200 baud: a frame is 8.33 ms
    u.W(reg::kIirFcr, 0x81);              // trigger 8: seven characters need the time-out
    u.W(reg::kMcr, 0x08);
    u.W(reg::kIer, 0x01);
    SimTime last = Now();
    for (int i = 0; i < 7; ++i) {         // one every 3 frames: the time-out never runs out
        last = Now();
        u.Receive(static_cast<std::uint8_t>('0' + i));
        sim::SleepFor(25ms);
        EXPECT_FALSE(sink.Level(kIrq)) << i;
    }
    ASSERT_TRUE(sink.WaitLevel(kIrq, true, 5s));
    EXPECT_FRAMES(NsBetween(last, *sink.LastRise(kIrq)), 4, sim::Settings(1200));
    EXPECT_EQ(u.uart->Counters().receiveInterrupts, 1u);
}

// --- Bus power ------------------------------------------------------------------------------------

TEST_F(Uart16550Test, PowerRemovalResetsEveryRegister) {
    u.SetDivisor(12, 0x1B);
    u.W(reg::kIer, 0x0F);
    u.W(reg::kMcr, 0x0B);
    u.W(reg::kScr, 0x77);
    u.W(reg::kIirFcr, 0xC1);
    u.uart->SetPowered(false);
    u.W(reg::kScr, 0x12);                  // lost: no power
    u.uart->SetPowered(true);
    const sim::UartState s = u.uart->State();
    EXPECT_EQ(s.divisor, 0);
    EXPECT_EQ(u.R(reg::kIer), 0x00u);
    EXPECT_EQ(u.R(reg::kLcr), 0x00u);
    EXPECT_EQ(u.R(reg::kMcr), 0x00u);
    EXPECT_EQ(u.R(reg::kScr), 0x00u);
    EXPECT_EQ(u.R(reg::kIirFcr), 0x01u);
    EXPECT_EQ(u.R(reg::kLsr), 0x60u);
    EXPECT_FALSE(sink.Level(kIrq));
    u.W(reg::kScr, 0x34);                  // written again: kept
    EXPECT_EQ(u.R(reg::kScr), 0x34u);
}

}  // namespace

namespace {

using namespace simtest;

// --- Receive-interrupt counter ------------------------------------------------------------------

struct CauseCase {
    const char* name;
    std::function<void(UartOnBus&)> raise;  // makes the one cause pending, with OUT2 set
    std::uint8_t iir;
    bool receive;  // counted as a receive interrupt
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class ReceiveInterruptCounter : public ::testing::TestWithParam<CauseCase> {};

TEST_P(ReceiveInterruptCounter, CountsOnlyReceivedDataAndTimeOut) {
    const CauseCase& c = GetParam();
    UartOnBus u(sim::kUart16550, 6, sim::Space::Io, 0x3E8);
    u.SetDivisor(96);                     // 1200 baud: time-out 33 ms
    u.W(reg::kMcr, 0x08);
    c.raise(u);
    ASSERT_TRUE(TestIrqSink::Installed().WaitLevel(6, true, 1s));
    EXPECT_EQ(u.R(reg::kIirFcr) & 0x0F, c.iir);
    const sim::UartCounters counters = u.uart->Counters();
    EXPECT_EQ(counters.interruptsRaised, 1u);
    EXPECT_EQ(counters.receiveInterrupts, c.receive ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ReceiveInterruptCounter,
    ::testing::Values(
        CauseCase{"received data",
                  [](UartOnBus& u) {
                      u.W(reg::kIirFcr, 0x01);
                      u.W(reg::kIer, 0x01);
                      u.Receive('a');
                  },
                  0x04, true},
        CauseCase{"time-out",
                  [](UartOnBus& u) {
                      u.W(reg::kIirFcr, 0x81);  // trigger 8
                      u.W(reg::kIer, 0x01);
                      u.Receive('a');
                  },
                  0x0C, true},
        CauseCase{"line status",
                  [](UartOnBus& u) {
                      u.W(reg::kIer, 0x04);
                      sim::LineChar bad = FrameFor(*u.uart, 'a');
                      bad.framingError = true;
                      u.uart->OnLineCharacter(bad);
                  },
                  0x06, false},
        CauseCase{"THR empty", [](UartOnBus& u) { u.W(reg::kIer, 0x02); }, 0x02, false},
        CauseCase{"modem status",
                  [](UartOnBus& u) {
                      u.W(reg::kIer, 0x08);
                      u.uart->OnModemInput(sim::ModemSignal::Dsr, true);
                  },
                  0x00, false}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ReceiveInterruptCounterRuns, OneForEachRisingEdgeOfAReceiveCause) {
    UartOnBus u(sim::kUart16550, 6, sim::Space::Io, 0x3E8);
    u.SetDivisor(kCrawl);
    u.W(reg::kIirFcr, 0x41);              // trigger 4
    u.W(reg::kMcr, 0x08);
    u.W(reg::kIer, 0x03);                 // received data and THR empty
    EXPECT_EQ(u.R(reg::kIirFcr), 0xC2u);  // THR empty taken and cleared
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) u.Receive('r');
        while (u.R(reg::kLsr) & 0x01) u.R(reg::kRbrThr);
    }
    const sim::UartCounters c = u.uart->Counters();
    EXPECT_EQ(c.receiveInterrupts, 3u);
    EXPECT_EQ(c.interruptsRaised, 4u);
}

// --- Cost of a register access -------------------------------------------------------------------

TEST(RegisterAccessCost, EachBusAccessDelaysTheAccessingThread) {
    const struct {
        const sim::UartCapabilities* caps;
        sim::Space space;
        std::uint64_t base;
        long long costNs;
    } cases[] = {{&sim::kUart16550, sim::Space::Io, 0x3E8, 1000}, {&sim::kBoardUart, sim::Space::Memory, 0x40100000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps->name);
        UartOnBus u(*c.caps, 6, c.space, c.base);
        sim::SleepFor(1ms);               // whatever the set-up cost is paid
        const SimTime start = Now();
        for (int i = 0; i < 600; ++i) u.R(reg::kScr);
        for (int i = 0; i < 400; ++i) u.W(reg::kScr, i);
        EXPECT_EQ(NsSince(start), 0) << "the cost is paid when the thread next waits";
        sim::SleepFor(1ns);
        EXPECT_EQ(NsSince(start), 1000 * c.costNs);
        // A wait longer than the debt is not lengthened by it.
        const SimTime again = Now();
        for (int i = 0; i < 10; ++i) u.R(reg::kScr);
        sim::SleepFor(1ms);
        EXPECT_EQ(NsSince(again), 1'000'000);
    }
}

}  // namespace
