// Line timing in simulated time, garbling on mismatched settings, null-modem wiring, transceiver
// gating, break, and senders that never wait for their receivers, between UART models.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "sim/sim_thread.h"
#include "tests/sim/uart_test_util.h"

namespace {

using namespace simtest;

constexpr unsigned kIrqA = 4, kIrqB = 7;

// Divisor of a variant for a rate.
unsigned DivisorFor(const sim::UartCapabilities& caps, double baud) {
    // Adding 0.5 before the cast rounds to the nearest divisor. A clock that gives 115200 baud at
    // divisor 1 gives 12 for 9600. The rate must not be zero, and a rate more than twice the
    // highest one would round down to divisor 0.
    return static_cast<unsigned>(caps.clockHz / 16.0 / baud + 0.5);
}

// LCR for a frame format.
std::uint8_t LcrFor(const sim::FrameFormat& f) {
    // Data bits 5 to 8 become 0 to 3 in the low two bits. One stop-bit flag stands for both 1.5
    // and 2. 7E2 gives 0x02 | 0x04 | 0x18 = 0x1E.
    std::uint8_t lcr = static_cast<std::uint8_t>(f.dataBits - 5);
    if (f.stopBits != sim::StopBits::One) lcr |= 0x04;
    switch (f.parity) {
        case sim::Parity::None: break;
        case sim::Parity::Odd: lcr |= 0x08; break;
        case sim::Parity::Even: lcr |= 0x18; break;
        case sim::Parity::Mark: lcr |= 0x28; break;
        case sim::Parity::Space: lcr |= 0x38; break;
    }
    return lcr;
}

// The FCR write empties both FIFOs, so call this before any traffic. It leaves IER alone: on the
// board variant the caller still has to set the unit enable, 0x40, or nothing is sent or received.
void Program(UartOnBus& u, const sim::LineSettings& s) {
    u.SetDivisor(DivisorFor(u.uart->Capabilities(), s.baud), LcrFor(s.format));
    u.W(reg::kIirFcr, 0x07);   // FIFOs on and reset, trigger 1
}

// Simulated time `frames` frames of `s` after `from`.
SimTime FramesAfter(SimTime from, double frames, const sim::LineSettings& s) {
    return from + SimDuration(static_cast<long long>(frames * FrameNs(s)));
}

// --- Line timing ----------------------------------------------------------------------------------

struct TimingCase {
    const char* name;
    sim::LineSettings settings;
    unsigned count;    // characters sent (fits the board FIFO)
};

// GoogleTest finds this overload by its argument type and prints the case name in failures in
// place of the raw bytes of the struct.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class LineTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(LineTiming, EachCharacterTakesItsFrameTimeBackToBack) {
    const TimingCase c = GetParam();
    UartOnBus u(sim::kBoardUart, kIrqA, sim::Space::Memory, 0x40100000);
    TimedSink far;
    auto cable = sim::SerialLine::Straight(*u.uart, far);
    Program(u, c.settings);
    u.uart->SetClockEnabled(false);                         // fill the FIFO first, then start the clock
    u.W(reg::kIer, 0x40);
    for (unsigned i = 0; i < c.count; ++i) u.W(reg::kRbrThr, 0x20 + i);
    const SimTime start = Now();
    u.uart->SetClockEnabled(true);
    ASSERT_TRUE(far.WaitFor(c.count, 60s));
    const auto arrivals = far.Arrivals();
    ASSERT_EQ(arrivals.size(), c.count);
    for (unsigned i = 0; i < c.count; ++i) {
        SCOPED_TRACE(i);
        // Frame i ends (i + 1) frame times after the clock started: no gap between frames.
        EXPECT_FRAMES(NsBetween(start, arrivals[i].when), i + 1, c.settings);
        EXPECT_EQ(arrivals[i].ch.bits & ((1u << c.settings.format.dataBits) - 1),
                  (0x20 + i) & ((1u << c.settings.format.dataBits) - 1));
        EXPECT_EQ(arrivals[i].ch.settings, c.settings);
    }
    EXPECT_TRUE(u.uart->WaitTransmitterIdle(0s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineTiming,
    ::testing::Values(TimingCase{"9600 8N1", sim::Settings(9600), 24},
                      TimingCase{"1200 7E2", sim::Settings(1200, 7, sim::Parity::Even, sim::StopBits::Two), 40},
                      TimingCase{"300 8N1", sim::Settings(300), 64},
                      TimingCase{"2400 5N1.5", sim::Settings(2400, 5, sim::Parity::None, sim::StopBits::OneAndHalf), 48},
                      TimingCase{"115200 8O1", sim::Settings(115200, 8, sim::Parity::Odd), 64}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(LineTimingPeer, ScriptedPeerSendsAtItsRate) {
    UartOnBus u(sim::kBoardUart, kIrqA, sim::Space::Memory, 0x40100000);
    sim::ScriptedPeer peer("peer");
    const sim::LineSettings s = sim::Settings(1200);
    peer.SetSettings(s);
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    Program(u, s);
    u.W(reg::kIer, 0x40);
    const SimTime start = Now();
    peer.Send(std::string(50, 'w'));
    for (std::size_t n = 1; n <= 50; ++n) {
        ASSERT_TRUE(u.uart->WaitRxFifoCount(n, 1s)) << n;
        EXPECT_FRAMES(NsSince(start), n, s) << n;
    }
    EXPECT_TRUE(peer.WaitSent(0s));
}

// --- Garbling on mismatch -------------------------------------------------------------------------

struct MismatchCase {
    const char* name;
    sim::LineSettings sender;
    sim::LineSettings receiver;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class LineMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(LineMismatch, ReceiverSeesGarbageWithErrorsNeverTheBytesSent) {
    const MismatchCase c = GetParam();
    UartOnBus u(sim::kBoardUart, kIrqA, sim::Space::Memory, 0x40100000);
    sim::ScriptedPeer peer("peer");
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    Program(u, c.receiver);
    u.W(reg::kIer, 0x40);
    std::vector<std::uint8_t> sent(40);
    std::iota(sent.begin(), sent.end(), static_cast<std::uint8_t>(0x30));
    peer.SendWith(sent, c.sender);
    ASSERT_TRUE(u.uart->WaitRxFifoCount(sent.size(), 5s)) << c.name;
    const sim::UartState s = u.uart->State();
    ASSERT_EQ(s.rxFifo.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const sim::RxFifoEntry& e = s.rxFifo[i];
        EXPECT_TRUE(e.framingError || e.parityError) << c.name << " #" << i;
        EXPECT_NE(e.value, sent[i]) << c.name << " #" << i;
    }
    EXPECT_EQ(u.uart->Counters().lineErrors, sent.size());

    // And the other way: what the UART sends, a peer with the sender's settings cannot read.
    peer.SetSettings(c.sender);
    for (int i = 0; i < 10; ++i) u.W(reg::kRbrThr, 'a' + i);
    ASSERT_TRUE(peer.WaitForReceived(10, 5s));
    const auto got = peer.ReceivedCharacters();
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(got[i].HasError()) << c.name;
        EXPECT_NE(got[i].value, 'a' + i) << c.name;
    }
}

// The 5 % case sends at 10080 baud to a 9600 baud receiver and must already fail. The 1 % case in
// LineMatch, 9696 baud, must still pass, so the accepted tolerance lies between the two.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineMismatch,
    ::testing::Values(
        MismatchCase{"rate", sim::Settings(19200), sim::Settings(9600)},
        MismatchCase{"rate 5 %", sim::Settings(9600 * 1.05), sim::Settings(9600)},
        MismatchCase{"data bits", sim::Settings(9600, 7), sim::Settings(9600, 8)},
        MismatchCase{"parity", sim::Settings(9600, 8, sim::Parity::Even), sim::Settings(9600, 8, sim::Parity::None)},
        MismatchCase{"parity kind", sim::Settings(9600, 8, sim::Parity::Odd), sim::Settings(9600, 8, sim::Parity::Even)},
        MismatchCase{"stop bits", sim::Settings(9600, 8, sim::Parity::None, sim::StopBits::Two), sim::Settings(9600)}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(LineMatch, EqualSettingsCarryEveryByteClean) {
    UartOnBus u(sim::kBoardUart, kIrqA, sim::Space::Memory, 0x40100000);
    sim::ScriptedPeer peer("peer");
    peer.SetSettings(sim::Settings(9600 * 1.01));   // within tolerance
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    Program(u, sim::Settings(9600));
    u.W(reg::kIer, 0x40);
    std::vector<std::uint8_t> sent(60);
    std::iota(sent.begin(), sent.end(), static_cast<std::uint8_t>(0xC0));
    peer.Send(sent);
    ASSERT_TRUE(u.uart->WaitRxFifoCount(sent.size(), 5s));
    const sim::UartState s = u.uart->State();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(s.rxFifo[i].value, sent[i]);
        EXPECT_FALSE(s.rxFifo[i].framingError || s.rxFifo[i].parityError);
    }
}

// --- Two UARTs on a null-modem cable --------------------------------------------------------------

class NullModem : public ::testing::Test {
protected:
    NullModem() { cable = sim::SerialLine::NullModem(*a.uart, *b.uart); }
    // Both ends at 115200 8N1 with their FIFOs on.
    void ProgramBoth() {
        Program(a, k115200);
        Program(b, k115200);
    }
    const sim::LineSettings k115200 = sim::Settings(115200);
    UartOnBus a{sim::kUart16550, kIrqA, sim::Space::Io, 0x3F8};
    UartOnBus b{sim::kUart16550, kIrqB, sim::Space::Io, 0x2F8};
    std::unique_ptr<sim::SerialLine> cable;
    TestIrqSink& sink = TestIrqSink::Installed();
};

TEST_F(NullModem, ModemOutputsReachThePeerAsTheCableWiresThem) {
    struct Case {
        std::uint8_t mcrA;
        std::uint8_t msrLinesB;  // CTS 0x10, DSR 0x20, DCD 0x80
    } cases[] = {
        {0x00, 0x00},
        {0x02, 0x10},  // RTS -> CTS
        {0x01, 0xA0},  // DTR -> DSR and DCD
        {0x03, 0xB0},
        {0x0C, 0x00},  // OUT1/OUT2 do not leave the chip
    };
    // Comparing all four level bits also shows what a signal does not reach: RTS alone gives 0x10
    // and leaves DSR and DCD off.
    for (const Case& c : cases) {
        a.W(reg::kMcr, c.mcrA);
        EXPECT_EQ(b.R(reg::kMsr) & 0xF0, c.msrLinesB) << std::hex << int(c.mcrA);
    }
    a.W(reg::kMcr, 0x03);
    // Reading MSR clears the deltas from the rise, so the next value shows the unplugging alone:
    // CTS 0x01, DSR 0x02 and DCD 0x08 make 0x0B, with the level bits at zero.
    b.R(reg::kMsr);
    cable->Disconnect();                                // unplugged: inputs fall, with deltas
    EXPECT_EQ(b.R(reg::kMsr), 0x0Bu);
    EXPECT_FALSE(a.uart->IsConnected());
}

TEST_F(NullModem, BytesCrossBothWaysAtTheLineRate) {
    ProgramBoth();
    const SimTime start = Now();
    for (char ch : std::string("ping")) a.W(reg::kRbrThr, ch);
    for (char ch : std::string("pong!")) b.W(reg::kRbrThr, ch);
    ASSERT_TRUE(b.uart->WaitRxFifoCount(4, 5s));
    EXPECT_FRAMES(NsSince(start), 4, k115200);
    ASSERT_TRUE(a.uart->WaitRxFifoCount(5, 5s));
    EXPECT_FRAMES(NsSince(start), 5, k115200);           // both directions at once, full duplex
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));        // the last frame is counted once it is done
    std::string atB, atA;
    for (int i = 0; i < 4; ++i) atB += static_cast<char>(b.R(reg::kRbrThr));
    for (int i = 0; i < 5; ++i) atA += static_cast<char>(a.R(reg::kRbrThr));
    EXPECT_EQ(atB, "ping");
    EXPECT_EQ(atA, "pong!");
    EXPECT_EQ(a.uart->Counters().bytesSent, 4u);
    EXPECT_EQ(a.uart->Counters().bytesReceived, 5u);
}

TEST_F(NullModem, LineDriverOffKeepsTxIdleAndOutputsOffWhileInputsStillFollow) {
    ProgramBoth();
    a.W(reg::kMcr, 0x03);
    b.W(reg::kMcr, 0x03);
    a.uart->SetLineDriverEnabled(false);
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0x00u);            // B sees A's RTS/DTR off
    EXPECT_EQ(a.R(reg::kMsr) & 0xF0, 0xB0u);            // A still sees B's
    a.W(reg::kRbrThr, 'x');
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    b.W(reg::kRbrThr, 'y');
    ASSERT_TRUE(a.uart->WaitRxFifoCount(1, 5s));         // A still receives
    EXPECT_TRUE(b.uart->State().rxFifo.empty());          // A's byte never reached the cable
    EXPECT_EQ(a.uart->Counters().charactersDropped, 1u);
    a.uart->SetLineDriverEnabled(true);
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0xB0u);
}

TEST_F(NullModem, BreakReachesThePeerOnceAndSwallowsData) {
    ProgramBoth();
    a.W(reg::kLcr, 0x43);                                // LCR <- break on
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    a.W(reg::kRbrThr, 'd');                              // sent while the line is held at space
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    a.W(reg::kLcr, 0x03);                                // break off
    EXPECT_EQ(b.R(reg::kLsr) & 0x19, 0x19u);             // B: data ready, framing, break
    EXPECT_EQ(b.R(reg::kRbrThr), 0u);
    EXPECT_EQ(b.uart->State().rxFifo.size(), 0u);        // one break, the data byte lost
    a.W(reg::kRbrThr, 'e');
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    EXPECT_EQ(b.R(reg::kRbrThr), static_cast<std::uint32_t>('e'));
}

TEST_F(NullModem, BreakArrivesOneFrameAfterItStartsAndAShorterOneNever) {
    ProgramBoth();
    // A break held for many frames is one break character, a frame time after it began.
    SimTime start = Now();
    a.W(reg::kLcr, 0x43);
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    EXPECT_FRAMES(NsSince(start), 1, k115200);
    sim::SleepUntil(FramesAfter(start, 10, k115200));
    EXPECT_EQ(b.uart->State().rxFifo.size(), 1u);
    EXPECT_EQ(b.uart->Counters().breaksReceived, 1u);
    a.W(reg::kLcr, 0x03);

    // Started again: another one, again one frame later.
    start = Now();
    a.W(reg::kLcr, 0x43);
    ASSERT_TRUE(b.uart->WaitRxFifoCount(2, 5s));
    EXPECT_FRAMES(NsSince(start), 1, k115200);
    a.W(reg::kLcr, 0x03);

    // Held for half a frame: the line never stayed at space long enough to be a break.
    start = Now();
    a.W(reg::kLcr, 0x43);
    sim::SleepUntil(FramesAfter(start, 0.5, k115200));
    a.W(reg::kLcr, 0x03);
    sim::SleepUntil(FramesAfter(start, 5, k115200));
    EXPECT_EQ(b.uart->State().rxFifo.size(), 2u);
    EXPECT_EQ(b.uart->Counters().breaksReceived, 2u);
}

TEST(LoopbackPlug, TxComesBackAndOutputsLoopToInputs) {
    UartOnBus a(sim::kUart16550, kIrqA, sim::Space::Io, 0x3F8);
    auto plug = sim::SerialLine::LoopbackPlug(*a.uart);
    const sim::LineSettings s = sim::Settings(38400);
    Program(a, s);
    a.W(reg::kMcr, 0x02);
    EXPECT_EQ(a.R(reg::kMsr) & 0xF0, 0x10u);             // RTS -> CTS
    a.W(reg::kMcr, 0x01);
    EXPECT_EQ(a.R(reg::kMsr) & 0xF0, 0xA0u);             // DTR -> DSR and DCD
    const SimTime start = Now();
    a.W(reg::kRbrThr, 'E');
    ASSERT_TRUE(a.uart->WaitRxFifoCount(1, 5s));
    EXPECT_FRAMES(NsSince(start), 1, s);
    EXPECT_EQ(a.R(reg::kRbrThr), static_cast<std::uint32_t>('E'));
}

// --- Senders never wait for their receivers -----------------------------------------------------

TEST_F(NullModem, SenderDoesNotWaitForAReceiverWhoseInterruptIsInService) {
    ProgramBoth();
    b.W(reg::kMcr, 0x08);
    b.W(reg::kIer, 0x01);
    sink.SetInService(kIrqB, true);
    const SimTime start = Now();
    a.W(reg::kRbrThr, 'h');
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    EXPECT_FRAMES(NsSince(start), 1, k115200);
    EXPECT_EQ(b.uart->State().rxFifo.size(), 1u);        // delivered at the end of its frame
    sink.SetInService(kIrqB, false);
    EXPECT_EQ(b.R(reg::kRbrThr), static_cast<std::uint32_t>('h'));
}

TEST_F(NullModem, FastSenderOverrunsAReceiverNobodyServices) {
    ProgramBoth();
    b.W(reg::kMcr, 0x08);
    b.W(reg::kIer, 0x01);                                // B's interrupt is raised, but nobody answers
    const SimTime start = Now();
    for (int i = 0; i < 16; ++i) a.W(reg::kRbrThr, 'a' + i);
    // Refilled as soon as the FIFO is empty, so the frames stay back to back.
    ASSERT_TRUE(Eventually([&] { return (a.R(reg::kLsr) & 0x20) != 0; }, 1s, 1us));
    for (int i = 0; i < 8; ++i) a.W(reg::kRbrThr, 'A' + i);

    sim::SleepUntil(FramesAfter(start, 16.5, k115200));
    EXPECT_EQ(b.uart->State().rxFifo.size(), 16u);
    EXPECT_EQ(b.uart->Counters().overruns, 0u);
    sim::SleepUntil(FramesAfter(start, 17.5, k115200));
    EXPECT_EQ(b.uart->Counters().overruns, 1u);          // the 17th frame found the FIFO full

    // The sender never waited: 24 frames take 24 frame times.
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    EXPECT_FRAMES(NsSince(start), 24, k115200);
    EXPECT_EQ(a.uart->Counters().bytesSent, 24u);
    EXPECT_EQ(b.uart->Counters().overruns, 8u);
    EXPECT_EQ(b.R(reg::kLsr) & 0x03, 0x03u);             // data ready, overrun
    std::string got;
    while (b.R(reg::kLsr) & 0x01) got += static_cast<char>(b.R(reg::kRbrThr));
    EXPECT_EQ(got, "abcdefghijklmnop");                  // the first sixteen, the rest lost
}

// A reader that drains B every `period` of simulated time while A sends as fast as the line goes:
// a FIFO of sixteen holds 1.39 ms at 115200, so draining every millisecond keeps every byte and
// every two milliseconds loses some.
struct DrainCase {
    const char* name;
    std::chrono::microseconds period;
    bool overruns;
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class NullModemDrain : public NullModem, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(NullModemDrain, OnlyAReceiverDrainedTooRarelyOverruns) {
    const DrainCase& c = GetParam();
    ProgramBoth();
    std::string text;
    for (int i = 0; i < 400; ++i) text += static_cast<char>('!' + (i * 7) % 90);
    std::atomic<bool> sent{false};
    sim::Thread sender("sender", [&] {
        // Sixteen more whenever the transmit FIFO is empty: the line never idles.
        for (std::size_t next = 0; next < text.size();) {
            if (!Eventually([&] { return (a.R(reg::kLsr) & 0x20) != 0; }, 1s, 5us)) {
                ADD_FAILURE() << "THR never empty";
                break;
            }
            for (int i = 0; i < 16 && next < text.size(); ++i) a.W(reg::kRbrThr, text[next++]);
        }
        EXPECT_TRUE(a.uart->WaitTransmitterIdle(1s));
        sent = true;
    });
    std::string got;
    for (;;) {
        const bool last = sent.load();
        while (b.R(reg::kLsr) & 0x01) got += static_cast<char>(b.R(reg::kRbrThr));
        if (last) break;
        sim::SleepFor(c.period);
    }
    sender.join();
    const std::uint64_t overruns = b.uart->Counters().overruns;
    EXPECT_EQ(got.size() + overruns, text.size()) << "every byte is either read or lost to an overrun";
    if (c.overruns) {
        EXPECT_GT(overruns, 0u);
    } else {
        EXPECT_EQ(overruns, 0u);
        EXPECT_EQ(got, text);
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, NullModemDrain,
                         ::testing::Values(DrainCase{"every 1 ms", std::chrono::microseconds(1000), false},
                                           DrainCase{"every 2 ms", std::chrono::microseconds(2000), true}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(NullModem, OwnTransmissionDoesNotDelayTheReceiveTimeOut) {
    ProgramBoth();
    a.W(reg::kIirFcr, 0x87);                             // A: trigger 8, so one byte needs the time-out
    a.W(reg::kMcr, 0x08);
    a.W(reg::kIer, 0x01);
    for (int i = 0; i < 16; ++i) a.W(reg::kRbrThr, 'x');  // A busy sending for sixteen frames
    const SimTime start = Now();
    b.W(reg::kRbrThr, 'y');                              // B -> A meanwhile
    ASSERT_TRUE(sink.WaitLevel(kIrqA, true, 5s));
    // One frame on the line, then four character times of silence.
    ASSERT_TRUE(sink.LastRise(kIrqA).has_value());
    EXPECT_FRAMES(NsBetween(start, *sink.LastRise(kIrqA)), 5, k115200);
    EXPECT_EQ(a.R(reg::kIirFcr), 0xCCu);
    const sim::UartState s = a.uart->State();
    EXPECT_TRUE(s.transmitting || !s.txFifo.empty()) << "its own frames are still going out";
    EXPECT_EQ(a.R(reg::kRbrThr), static_cast<std::uint32_t>('y'));
    EXPECT_TRUE(b.uart->WaitRxFifoCount(16, 5s));
}

}  // namespace

namespace {

// An interrupt service loop like the host's and the driver's: take the interrupt (in service),
// drain every cause IIR names, then InterruptDone (out of service).
class MiniIsr {
public:
    MiniIsr(UartOnBus& u, unsigned irq) : u_(u), irq_(irq), thread_("mini ISR", [this] { Run(); }) {}
    ~MiniIsr() {
        stop_ = true;
        thread_.join();
    }
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_);
        return got_;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m_);
        return got_.size();
    }
    // When the last character was taken.
    SimTime LastRead() {
        std::lock_guard<std::mutex> lock(m_);
        return lastRead_;
    }

private:
    void Run() {
        TestIrqSink& sink = TestIrqSink::Installed();
        while (!stop_) {
            if (!sink.WaitLevel(irq_, true, 20ms)) continue;
            sink.SetInService(irq_, true);
            for (std::uint32_t iir = u_.R(reg::kIirFcr); !(iir & 1); iir = u_.R(reg::kIirFcr)) {
                switch (iir & 0x0F) {
                    case 0x06: u_.R(reg::kLsr); break;
                    case 0x04:
                    case 0x0C:
                        while (u_.R(reg::kLsr) & 0x01) {
                            const char c = static_cast<char>(u_.R(reg::kRbrThr));
                            std::lock_guard<std::mutex> lock(m_);
                            got_ += c;
                            lastRead_ = Now();
                        }
                        break;
                    case 0x00: u_.R(reg::kMsr); break;
                    default: break;
                }
            }
            sink.SetInService(irq_, false);
        }
    }
    UartOnBus& u_;
    unsigned irq_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string got_;
    SimTime lastRead_{};
    sim::Thread thread_;
};

TEST(InterruptDrivenReceiver, KeepsUpWithAFullSpeedSenderOneInterruptPerTrigger) {
    UartOnBus u(sim::kBoardUart, 23, sim::Space::Memory, 0x40300000);
    sim::ScriptedPeer peer("peer");
    const sim::LineSettings s = sim::Settings(115200);
    peer.SetSettings(s);
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    u.SetDivisor(8);
    u.W(reg::kIirFcr, 0xC7);            // FIFOs on, trigger 32
    u.W(reg::kIer, 0x40 | 0x10 | 0x05); // unit, time-out, line status, received data
    MiniIsr isr(u, 23);
    std::string text;
    for (int i = 0; i < 4010; ++i) text += static_cast<char>('!' + (i * 7) % 90);
    const SimTime start = Now();
    peer.Send(text);
    ASSERT_TRUE(Eventually([&] { return isr.Count() >= text.size(); }, 10s, 1ms)) << isr.Count();
    EXPECT_EQ(isr.Received(), text);
    const sim::UartCounters c = u.uart->Counters();
    EXPECT_EQ(c.overruns, 0u);
    EXPECT_EQ(c.lineErrors, 0u);
    // An interrupt for every 32 characters, and the time-out for the last ten.
    EXPECT_EQ(c.receiveInterrupts, 4000u / 32 + 1);
    EXPECT_EQ(c.interruptsRaised, c.receiveInterrupts);
    // The last ten are taken four character times after the last one arrived.
    EXPECT_FRAMES(NsBetween(start, isr.LastRead()), 4010 + 4, s);
}

}  // namespace
