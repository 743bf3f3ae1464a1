// Line timing, garbling on mismatched settings, null-modem wiring, transceiver gating, break and
// paced mode between UART models.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "tests/sim/uart_test_util.h"

namespace {

using namespace simtest;
using Ms = std::chrono::duration<double, std::milli>;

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

// --- Line timing ----------------------------------------------------------------------------------

struct TimingCase {
    const char* name;
    sim::LineSettings settings;
    double speed;      // 1 = real time
    unsigned count;    // characters sent (fits the board FIFO)
};

// GoogleTest finds this overload by its argument type and prints the case name in failures in
// place of the raw bytes of the struct.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class LineTiming : public ::testing::TestWithParam<TimingCase> {};

// The sent characters are timed as one block, from switching the clock on until the peer has the
// last one. Filling the FIFO beforehand keeps the register writes out of the measurement.
TEST_P(LineTiming, CharactersTakeTheirFrameTimeOverTheSpeedFactor) {
    const TimingCase c = GetParam();
    UartOnBus u(sim::kBoardUart, kIrqA, sim::Space::Memory, 0x40100000);
    u.clock.SetSpeedFactor(c.speed);
    sim::ScriptedPeer peer("peer", &u.clock);
    peer.SetSettings(c.settings);
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    Program(u, c.settings);
    u.uart->SetClockEnabled(false);                         // fill the FIFO first, then start the clock
    u.W(reg::kIer, 0x40);
    for (unsigned i = 0; i < c.count; ++i) u.W(reg::kRbrThr, 0x20 + i);
    const auto start = std::chrono::steady_clock::now();
    u.uart->SetClockEnabled(true);
    ASSERT_TRUE(peer.WaitForReceived(c.count, 30s));
    const double elapsed = Ms(std::chrono::steady_clock::now() - start).count();
    // 24 characters of 10 bits at 9600 baud in real time give 24 * 1.0417 = 25 ms.
    const double expected = Ms(sim::CharacterTime(c.settings)).count() * c.count / c.speed;
    // The bounds are uneven on purpose. Arriving early would mean the pacing is wrong, so only 5 %
    // is allowed; arriving late can be mere thread scheduling. For 25 ms the range is 23.75 to 375
    // ms.
    EXPECT_GE(elapsed, expected * 0.95) << c.name;
    EXPECT_LE(elapsed, expected * 3.0 + 300.0) << c.name;
    const std::vector<std::uint8_t> got = peer.ReceivedBytes();
    // The peer delivers only the data bits of the format. With 5 bits the first byte, 0x20,
    // arrives as 0x00 and the last of 48, 0x4F, as 0x0F.
    for (unsigned i = 0; i < c.count; ++i) ASSERT_EQ(got[i], (0x20 + i) & ((1u << c.settings.format.dataBits) - 1));
}

// The speed factors keep the slow rates short: the expected times are about 25, 37, 21 and 7.5 ms.
// The suffix is the index because the names contain spaces and dots, which GoogleTest does not
// accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineTiming,
    ::testing::Values(TimingCase{"9600 8N1 real time", sim::Settings(9600), 1.0, 24},
                      TimingCase{"1200 7E2 x10", sim::Settings(1200, 7, sim::Parity::Even, sim::StopBits::Two), 10.0, 40},
                      TimingCase{"300 8N1 x100", sim::Settings(300), 100.0, 64},
                      TimingCase{"2400 5N1.5 x20", sim::Settings(2400, 5, sim::Parity::None, sim::StopBits::OneAndHalf),
                                 20.0, 48}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(LineTimingPeer, ScriptedPeerSendsAtItsRate) {
    // The peer gets a clock of its own, separate from u.clock, so the measured rate can only come
    // from the sender's speed factor.
    sim::LineClock clock;
    clock.SetSpeedFactor(10);
    UartOnBus u(sim::kBoardUart, kIrqA, sim::Space::Memory, 0x40100000);
    sim::ScriptedPeer peer("peer", &clock);
    peer.SetSettings(sim::Settings(1200));
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    Program(u, sim::Settings(1200));
    // The unit has to be on before the peer sends, since a disabled unit takes in nothing.
    u.W(reg::kIer, 0x40);
    const auto start = std::chrono::steady_clock::now();
    peer.Send(std::string(50, 'w'));
    ASSERT_TRUE(u.uart->WaitRxFifoCount(50, 30s));
    const double elapsed = Ms(std::chrono::steady_clock::now() - start).count();
    // A 10-bit character at 1200 baud takes 8.3333 ms, so 50 of them at ten times the speed take
    // about 41.7 ms.
    const double expected = 50 * 8.3333 / 10;
    EXPECT_GE(elapsed, expected * 0.95);
    EXPECT_LE(elapsed, expected * 3.0 + 300.0);
}

// --- Garbling on mismatch -------------------------------------------------------------------------

struct MismatchCase {
    const char* name;
    sim::LineSettings sender;
    sim::LineSettings receiver;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class LineMismatch : public ::testing::TestWithParam<MismatchCase> {};

// Checks one mismatch in both directions. First the peer sends with the sender's settings into a
// UART programmed for the receiver's; then the UART sends back to a peer that listens with the
// sender's settings.
TEST_P(LineMismatch, ReceiverSeesGarbageWithErrorsNeverTheBytesSent) {
    const MismatchCase c = GetParam();
    UartOnBus u(sim::kBoardUart, kIrqA, sim::Space::Memory, 0x40100000);
    u.clock.SetUnthrottled();
    sim::ScriptedPeer peer("peer", &u.clock);
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    Program(u, c.receiver);
    u.W(reg::kIer, 0x40);
    std::vector<std::uint8_t> sent(40);
    // The 40 bytes run from 0x30 to 0x57. They all fit in 7 bits, so in the 7-bit case a differing
    // value comes from garbling and not from a cut-off top bit.
    std::iota(sent.begin(), sent.end(), static_cast<std::uint8_t>(0x30));
    peer.SendWith(sent, c.sender);
    ASSERT_TRUE(u.uart->WaitRxFifoCount(sent.size(), 5s)) << c.name;
    // The snapshot shows the value and error flags of an entry together and leaves the FIFO as it
    // is. Reading the registers would take an LSR and an RBR access per character.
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
    u.clock.SetUnthrottled();
    sim::ScriptedPeer peer("peer", &u.clock);
    peer.SetSettings(sim::Settings(9600 * 1.01));   // within tolerance
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    Program(u, sim::Settings(9600));
    u.W(reg::kIer, 0x40);
    std::vector<std::uint8_t> sent(60);
    // The bytes run from 0xC0 to 0xFB, so bit 7 is set in all of them and losing it would show.
    // Sixty also fit in the 64-byte FIFO without being read.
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
    // The UARTs have separate clocks, so both need to be unthrottled. Neither rate nor FIFOs are
    // set here: a test that moves data must call Program for both ends with equal settings.
    NullModem() {
        a.clock.SetUnthrottled();
        b.clock.SetUnthrottled();
        cable = sim::SerialLine::NullModem(*a.uart, *b.uart);
    }
    UartOnBus a{sim::kUart16550, kIrqA, sim::Space::Io, 0x3F8};
    UartOnBus b{sim::kUart16550, kIrqB, sim::Space::Io, 0x2F8};
    std::unique_ptr<sim::SerialLine> cable;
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

TEST_F(NullModem, BytesCrossBothWays) {
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    // Four and five bytes fit in the 16-byte FIFOs, so neither side has to wait for room or read
    // in between.
    for (char ch : std::string("ping")) a.W(reg::kRbrThr, ch);
    for (char ch : std::string("pong!")) b.W(reg::kRbrThr, ch);
    ASSERT_TRUE(b.uart->WaitRxFifoCount(4, 5s));
    ASSERT_TRUE(a.uart->WaitRxFifoCount(5, 5s));
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));   // the last frame is counted once it is done
    std::string atB, atA;
    for (int i = 0; i < 4; ++i) atB += static_cast<char>(b.R(reg::kRbrThr));
    for (int i = 0; i < 5; ++i) atA += static_cast<char>(a.R(reg::kRbrThr));
    EXPECT_EQ(atB, "ping");
    EXPECT_EQ(atA, "pong!");
    EXPECT_EQ(a.uart->Counters().bytesSent, 4u);
    EXPECT_EQ(a.uart->Counters().bytesReceived, 5u);
}

TEST_F(NullModem, LineDriverOffKeepsTxIdleAndOutputsOffWhileInputsStillFollow) {
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    a.W(reg::kMcr, 0x03);
    b.W(reg::kMcr, 0x03);
    a.uart->SetLineDriverEnabled(false);
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0x00u);            // B sees A's RTS/DTR off
    EXPECT_EQ(a.R(reg::kMsr) & 0xF0, 0xB0u);            // A still sees B's
    a.W(reg::kRbrThr, 'x');
    // The transmitter runs as usual with the line driver off and becomes idle. Software on A
    // cannot tell from LSR that the byte went nowhere; only the drop counter shows it.
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    b.W(reg::kRbrThr, 'y');
    ASSERT_TRUE(a.uart->WaitRxFifoCount(1, 5s));         // A still receives
    EXPECT_TRUE(b.uart->State().rxFifo.empty());          // A's byte never reached the cable
    EXPECT_EQ(a.uart->Counters().charactersDropped, 1u);
    a.uart->SetLineDriverEnabled(true);
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0xB0u);
}

TEST_F(NullModem, BreakReachesThePeerOnceAndSwallowsData) {
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    a.W(reg::kLcr, 0x43);                                // LCR <- break on
    // Waiting here makes sure the break has arrived before the data byte is written, so the byte
    // surely falls inside the break.
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    a.W(reg::kRbrThr, 'd');                              // sent while the line is held at space
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    a.W(reg::kLcr, 0x03);                                // break off
    // 0x19 is data ready 0x01, framing error 0x08 and break 0x10. The break sits in the FIFO as
    // one character of value 0, which the next read removes.
    EXPECT_EQ(b.R(reg::kLsr) & 0x19, 0x19u);             // B: data ready, framing, break
    EXPECT_EQ(b.R(reg::kRbrThr), 0u);
    EXPECT_EQ(b.uart->State().rxFifo.size(), 0u);        // one break, the data byte lost
    // With the break bit cleared the line carries data again, without programming either end anew.
    a.W(reg::kRbrThr, 'e');
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    EXPECT_EQ(b.R(reg::kRbrThr), static_cast<std::uint32_t>('e'));
}

TEST(LoopbackPlug, TxComesBackAndOutputsLoopToInputs) {
    UartOnBus a(sim::kUart16550, kIrqA, sim::Space::Io, 0x3F8);
    a.clock.SetUnthrottled();
    // The plug joins the UART to itself. Sender and receiver share one set of settings, so the
    // byte cannot arrive garbled.
    auto plug = sim::SerialLine::LoopbackPlug(*a.uart);
    Program(a, sim::Settings(38400));
    a.W(reg::kMcr, 0x02);
    EXPECT_EQ(a.R(reg::kMsr) & 0xF0, 0x10u);             // RTS -> CTS
    a.W(reg::kMcr, 0x01);
    EXPECT_EQ(a.R(reg::kMsr) & 0xF0, 0xA0u);             // DTR -> DSR and DCD
    a.W(reg::kRbrThr, 'E');
    ASSERT_TRUE(a.uart->WaitRxFifoCount(1, 5s));
    EXPECT_EQ(a.R(reg::kRbrThr), static_cast<std::uint32_t>('E'));
}

// --- Paced mode -----------------------------------------------------------------------------------

TEST_F(NullModem, PacedSenderWaitsWhileTheReceiverInterruptIsInService) {
    TestIrqSink& sink = TestIrqSink::Installed();
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    // Without pacing the frame would go straight through and the checks below would mean nothing,
    // so the test stops here if it is off.
    ASSERT_TRUE(a.clock.PacingActive());
    // The mark stands for a host that has taken B's interrupt and not finished it. A's sender has
    // to respect it even though B has raised no interrupt at all.
    sink.SetInService(kIrqB, true);
    a.W(reg::kRbrThr, 'h');
    // The frame is done on the wire but held: TEMT stays clear, B gets nothing.
    EXPECT_FALSE(a.uart->WaitTransmitterIdle(50ms));
    EXPECT_TRUE(b.uart->State().rxFifo.empty());
    sink.SetInService(kIrqB, false);
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    EXPECT_EQ(b.R(reg::kRbrThr), static_cast<std::uint32_t>('h'));
}

TEST_F(NullModem, PacedSenderWaitsWhileTheReceiveFifoIsAtItsTriggerWithInterruptPending) {
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    // 0x47 sets the trigger to 4 on this variant and empties the FIFOs again. OUT2 and the
    // received-data enable below are needed too, since the hold under test depends on the
    // interrupt being pending.
    b.W(reg::kIirFcr, 0x47);                             // B: trigger 4
    b.W(reg::kMcr, 0x08);
    b.W(reg::kIer, 0x01);
    // The 26 characters are more than B's 16-byte FIFO holds, so an unpaced sender could overrun
    // it.
    std::string text = "0123456789abcdef0123456789";
    // A reader that drains B only now and then: a faster sender would overrun B without pacing.
    std::string got;
    // Only the reader touches got while it runs, and this thread looks at it after join, so it
    // needs no lock. The deadline ends the thread even if characters are lost and the full length
    // is never reached.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            while (b.R(reg::kLsr) & 0x01) got += static_cast<char>(b.R(reg::kRbrThr));
        }
    });
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Waiting for THRE before a write keeps A from dropping characters in its own FIFO, so a
        // missing character would point to the line or to B.
        ASSERT_TRUE(Eventually([&] { return (a.R(reg::kLsr) & 0x20) != 0; }));
        a.W(reg::kRbrThr, text[i]);
        EXPECT_LE(b.uart->State().rxFifo.size(), 4u);   // held at the trigger level
    }
    reader.join();
    EXPECT_EQ(b.uart->Counters().overruns, 0u);
    EXPECT_EQ(got, text);
}

TEST_F(NullModem, WithoutPacingAFastSenderOverrunsASlowReceiver) {
    // This is the counterpart of the paced tests: nobody reads B, and with pacing off nothing
    // holds A back.
    a.clock.SetPacing(sim::LineClock::Pacing::Off);
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    b.W(reg::kMcr, 0x08);
    b.W(reg::kIer, 0x01);
    for (int i = 0; i < 16; ++i) a.W(reg::kRbrThr, 'a' + i);
    // The first 16 characters must have left before the next 8 are written, or A's own FIFO could
    // fill up and drop them before they reach the line.
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    for (int i = 0; i < 8; ++i) a.W(reg::kRbrThr, 'A' + i);
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    EXPECT_EQ(b.uart->State().rxFifo.size(), 16u);
    // B's FIFO keeps the first 16 characters, and the 8 that follow are lost, one overrun for
    // each: 24 - 16 = 8.
    EXPECT_EQ(b.uart->Counters().overruns, 8u);
    EXPECT_EQ(b.R(reg::kLsr) & 0x02, 0x02u);
}

TEST_F(NullModem, AHeldTransmitterDoesNotDelayTheOwnReceiveTimeOut) {
    TestIrqSink& sink = TestIrqSink::Installed();
    // The limit is longer than the 10 s wait below, so the frame cannot be let go merely because
    // the hold ran out while A waits for its time-out.
    a.clock.SetPacedHoldLimit(30s);
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    // 0x87 sets trigger 8. A single byte stays below it, so received data alone raises nothing and
    // the interrupt has to come from the character time-out.
    a.W(reg::kIirFcr, 0x87);                             // A: trigger 8, so one byte needs the time-out
    a.W(reg::kMcr, 0x08);
    a.W(reg::kIer, 0x01);
    sink.SetInService(kIrqB, true);                      // B busy: A's frame is held
    a.W(reg::kRbrThr, 'x');
    // B may send at once because only B's own interrupt is marked in service; A's is not.
    b.W(reg::kRbrThr, 'y');                              // B -> A meanwhile
    EXPECT_TRUE(sink.WaitLevel(kIrqA, true, 10s));       // A's time-out interrupt still comes
    // 0xCC is the time-out cause 0x0C with the FIFO bits 0xC0.
    EXPECT_EQ(a.R(reg::kIirFcr), 0xCCu);
    EXPECT_FALSE(a.uart->WaitTransmitterIdle(1ms));      // while its own frame is still held
    sink.SetInService(kIrqB, false);
    EXPECT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
}

TEST_F(NullModem, HoldEndsAtTheHoldLimit) {
    TestIrqSink& sink = TestIrqSink::Installed();
    // A short limit keeps the test quick. The limit is there so that a receiver stuck in its
    // interrupt cannot block the sender forever.
    a.clock.SetPacedHoldLimit(100ms);
    Program(a, sim::Settings(115200));
    Program(b, sim::Settings(115200));
    sink.SetInService(kIrqB, true);                      // a receiver that never finishes
    const auto start = std::chrono::steady_clock::now();
    a.W(reg::kRbrThr, 'z');
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    // The check allows 95 ms against the 100 ms limit to leave room for timer inaccuracy. It also
    // proves that the frame was held and did not simply pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    // The sink is shared by the whole process, so a mark left set would hold up senders in later
    // tests on this line.
    sink.SetInService(kIrqB, false);
}

}  // namespace

namespace {

// An interrupt service loop like the host's and the driver's: take the interrupt (in service),
// drain every cause IIR names, then InterruptDone (out of service).
class MiniIsr {
public:
    // The thread starts inside the constructor and uses the other members at once. That works
    // because thread_ is declared last, so the flag, the mutex and the string already exist. The
    // UART must outlive this object.
    MiniIsr(UartOnBus& u, unsigned irq) : u_(u), irq_(irq), thread_([this] { Run(); }) {}
    ~MiniIsr() {
        // Run looks at the flag between interrupts and after a wait of at most 20 ms, so join
        // returns soon once the current interrupt is drained.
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

private:
    void Run() {
        TestIrqSink& sink = TestIrqSink::Installed();
        while (!stop_) {
            // The time-out is there only to check stop_ again; without it an idle line would block
            // the thread and the destructor with it.
            if (!sink.WaitLevel(irq_, true, 20ms)) continue;
            // The mark goes on before the first IIR read and off after the last, so a paced sender
            // sees the receiver as busy for the whole drain.
            sink.SetInService(irq_, true);
            // IIR bit 0 set means that nothing is pending, which ends the loop. Reading it again
            // after a cause is handled picks up the next one, in the order the UART ranks them.
            for (std::uint32_t iir = u_.R(reg::kIirFcr); !(iir & 1); iir = u_.R(reg::kIirFcr)) {
                switch (iir & 0x0F) {
                    // Reading LSR is what clears a line-status cause; without the read IIR would
                    // keep naming it and the loop would not end.
                    case 0x06: u_.R(reg::kLsr); break;
                    case 0x04:
                    case 0x0C:
                        // Received data and time-out are handled alike: read until data ready goes
                        // off. That brings the FIFO below its trigger and ends the time-out too.
                        while (u_.R(reg::kLsr) & 0x01) {
                            const char c = static_cast<char>(u_.R(reg::kRbrThr));
                            // The lock covers only the append and not the register accesses, so a
                            // test that polls Count does not hold up the drain.
                            std::lock_guard<std::mutex> lock(m_);
                            got_ += c;
                        }
                        break;
                    case 0x00: u_.R(reg::kMsr); break;
                    // THR empty (0x02) lands here and needs no action, because the IIR read that
                    // reported it has already cleared it.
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
    // Keep this member last; the constructor depends on the ones above being ready before the
    // thread runs.
    std::thread thread_;
};

TEST(PacedBulk, UnthrottledTransferIntoAnInterruptDrivenReceiverNeverOverruns) {
    UartOnBus u(sim::kBoardUart, 23, sim::Space::Memory, 0x40300000);
    u.clock.SetUnthrottled();
    sim::ScriptedPeer peer("peer", &u.clock);
    peer.SetSettings(sim::Settings(115200));
    auto cable = sim::SerialLine::Straight(*u.uart, peer);
    u.SetDivisor(8);
    u.W(reg::kIirFcr, 0xC7);            // FIFOs on, trigger 32
    // The time-out enable matters for the end of the transfer: a drain takes whatever is there, so
    // fewer than 32 characters may remain, and these never reach the trigger.
    u.W(reg::kIer, 0x40 | 0x10 | 0x05); // unit, time-out, line status, received data
    // Being declared after the UART, the loop is destroyed first, so its thread has ended before
    // the registers it reads go away.
    MiniIsr isr(u, 23);
    std::string text;
    // The values run from '!' (33) to 'z' (122). As 7 and 90 share no factor, 90 characters in a
    // row are all different, so a lost or swapped one shows up in the comparison.
    for (int i = 0; i < 4000; ++i) text += static_cast<char>('!' + (i * 7) % 90);
    peer.Send(text);
    // The 4000 characters are far more than the 64-byte FIFO holds, so they arrive complete only
    // if the sender keeps waiting for the drain. On failure the count shows how far the transfer
    // got.
    ASSERT_TRUE(Eventually([&] { return isr.Count() >= text.size(); }, 60s)) << isr.Count();
    EXPECT_EQ(isr.Received(), text);
    EXPECT_EQ(u.uart->Counters().overruns, 0u);
    EXPECT_EQ(u.uart->Counters().lineErrors, 0u);
}

}  // namespace
