// Endpoints and their plumbing: frame decoding, the scripted peer, the line transmitter, cable
// (re)connection, and the UART's trace and counters.
#include <gtest/gtest.h>

#include <atomic>

#include "sim/line_transmitter.h"
#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "tests/sim/uart_test_util.h"

namespace {

using namespace simtest;

// The time is start bit, data bits, parity bit if there is one, and stop bits, divided by the baud
// rate. 7E2 at 9600 gives 1 + 7 + 1 + 2 = 11 bits, so 11 / 9600 s = 1145.833 us.
TEST(CharacterTime, IsFrameBitsOverBaud) {
    struct Case {
        sim::LineSettings s;
        double microseconds;
    } cases[] = {
        {sim::Settings(9600), 1041.667},                                             // 10 bits
        {sim::Settings(9600, 7, sim::Parity::Even, sim::StopBits::Two), 1145.833},  // 11 bits
        {sim::Settings(115200, 5, sim::Parity::None, sim::StopBits::OneAndHalf), 65.104},  // 7.5 bits
        {sim::Settings(300, 8, sim::Parity::Odd), 36666.667},                        // 11 bits
    };
    for (const Case& c : cases) {
        const double us = std::chrono::duration<double, std::micro>(sim::CharacterTime(c.s)).count();
        // The expected values are rounded to three decimals, so an exact comparison would fail.
        EXPECT_NEAR(us, c.microseconds, 0.01) << sim::ToString(c.s);
    }
    // A rate of zero has no character time; the result is a zero duration and not a division by
    // zero.
    EXPECT_EQ(sim::CharacterTime(sim::Settings(0)).count(), 0);
}

TEST(DecodeCharacter, MatchingSettingsGiveTheDataMaskedToTheReceiverWidth) {
    sim::LineChar ch;
    ch.bits = 0xA5;
    ch.settings = sim::Settings(9600);
    sim::ReceivedChar rc = sim::DecodeCharacter(ch, sim::Settings(9600));
    EXPECT_EQ(rc.value, 0xA5);
    EXPECT_FALSE(rc.HasError());
    // The bits stay 0xA5 while both ends now use 7 data bits, so bit 7 is masked away: 0xA5 & 0x7F
    // = 0x25.
    ch.settings = sim::Settings(9600, 7);
    rc = sim::DecodeCharacter(ch, sim::Settings(9600, 7));
    EXPECT_EQ(rc.value, 0x25);
    // An injected parity error only shows to a receiver that checks parity.
    ch.settings = sim::Settings(9600, 8, sim::Parity::Even);
    ch.parityError = true;
    EXPECT_TRUE(sim::DecodeCharacter(ch, sim::Settings(9600, 8, sim::Parity::Even)).parityError);
}

TEST(DecodeCharacter, EveryMismatchedByteIsGarbledWithAnError) {
    const sim::LineSettings senders[] = {sim::Settings(4800), sim::Settings(9600, 7), sim::Settings(9600, 8, sim::Parity::Odd),
                                         sim::Settings(9600, 8, sim::Parity::None, sim::StopBits::Two)};
    const sim::LineSettings receivers[] = {sim::Settings(9600), sim::Settings(9600, 8, sim::Parity::Even)};
    for (const auto& tx : senders) {
        for (const auto& rx : receivers) {
            // A pair that SettingsCompatible accepts decodes unchanged and would fail the
            // assertions below, so the guard lets the two lists be extended without checking all
            // combinations by hand.
            if (sim::SettingsCompatible(tx, rx)) continue;
            for (unsigned v = 0; v < 256; ++v) {
                sim::LineChar ch;
                ch.bits = static_cast<std::uint16_t>(v);
                ch.settings = tx;
                const sim::ReceivedChar rc = sim::DecodeCharacter(ch, rx);
                ASSERT_TRUE(rc.framingError) << sim::ToString(tx) << " -> " << sim::ToString(rx) << " " << v;
                // A 7-bit sender puts only the low bits on the wire, so 0xA5 travels as 0x25. The
                // garbled value must differ from that as well as from the full byte checked next,
                // or a receiver could read the right data by chance.
                ASSERT_NE(rc.value, v & ((1u << tx.format.dataBits) - 1)) << sim::ToString(tx) << " " << v;
                ASSERT_NE(rc.value, v) << sim::ToString(tx) << " " << v;
            }
        }
    }
}

// --- Scripted peer --------------------------------------------------------------------------------

class PeerTest : public ::testing::Test {
protected:
    // Divisor 2 gives 115200 / 2 = 57600, which has to agree with the peer's settings or
    // characters would arrive garbled in both directions. FCR 0x07 turns the FIFOs on and empties
    // them, so the tests can let several replies pile up before reading.
    PeerTest() {
        u.clock.SetUnthrottled();
        peer.SetSettings(sim::Settings(57600));
        cable = sim::SerialLine::Straight(*u.uart, peer);
        u.SetDivisor(2);                 // 57600
        u.W(reg::kIirFcr, 0x07);
    }
    // The declaration order matters: the peer takes the address of u.clock, and the cable is built
    // from both endpoints. Being declared last, the cable is destroyed first, while both ends
    // still exist.
    UartOnBus u{sim::kUart16550, 11, sim::Space::Io, 0x3E0};
    sim::ScriptedPeer peer{"peer", &u.clock};
    std::unique_ptr<sim::SerialLine> cable;
};

TEST_F(PeerTest, ResponderAnswersEachReceivedCharacterOnItsOwnThread) {
    std::atomic<int> calls{0};
    // The responder runs on the peer's thread, which is why calls is atomic. It turns lower case
    // into upper case: 'a' is 97, and 97 - 97 + 65 is 'A'.
    peer.SetResponder([&](sim::ScriptedPeer& p, const sim::ReceivedChar& c) {
        ++calls;
        const std::uint8_t upper = static_cast<std::uint8_t>(c.value - 'a' + 'A');
        p.Send({&upper, 1});
    });
    for (char ch : std::string("abc")) u.W(reg::kRbrThr, ch);
    // The responder counts before it sends, so once three replies are in the FIFO the counter must
    // already have reached 3.
    ASSERT_TRUE(u.uart->WaitRxFifoCount(3, 5s));
    std::string got;
    for (int i = 0; i < 3; ++i) got += static_cast<char>(u.R(reg::kRbrThr));
    EXPECT_EQ(got, "ABC");
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(peer.ReceivedBytes(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST_F(PeerTest, StraightCableCarriesDteAndDceSignals) {
    u.W(reg::kMcr, 0x01);                                        // DTR on
    EXPECT_TRUE(peer.WaitForModemInput(sim::ModemSignal::Dtr, true, 5s));
    EXPECT_FALSE(peer.ModemInput(sim::ModemSignal::Rts));
    // One write changes both lines. DTR is checked without a wait of its own, so its fall must
    // have arrived by the time RTS is seen.
    u.W(reg::kMcr, 0x02);                                        // RTS on, DTR off
    EXPECT_TRUE(peer.WaitForModemInput(sim::ModemSignal::Rts, true, 5s));
    EXPECT_FALSE(peer.ModemInput(sim::ModemSignal::Dtr));
    const std::pair<sim::ModemSignal, std::uint8_t> lines[] = {
        {sim::ModemSignal::Cts, 0x10}, {sim::ModemSignal::Dsr, 0x20}, {sim::ModemSignal::Ri, 0x40}, {sim::ModemSignal::Dcd, 0x80}};
    for (const auto& [signal, bit] : lines) {
        peer.SetModemLine(signal, true);
        // The mask removes the delta bits in the low half. Comparing the whole upper half shows
        // that the other three lines are off, which holds because the loop lowers a line before
        // raising the next.
        EXPECT_EQ(u.R(reg::kMsr) & 0xF0, bit) << sim::ToString(signal);
        peer.SetModemLine(signal, false);
    }
}

TEST_F(PeerTest, BreakFromTheUartIsCountedByThePeer) {
    // 0x43 is the break bit 0x40 on top of 0x03 for 8 data bits.
    u.W(reg::kLcr, 0x43);
    EXPECT_TRUE(Eventually([&] { return peer.BreaksReceived() == 1; }));
    // A break counts when it begins, so the bit has to go off and on again for the count to reach
    // 2.
    u.W(reg::kLcr, 0x03);
    u.W(reg::kLcr, 0x43);
    EXPECT_TRUE(Eventually([&] { return peer.BreaksReceived() == 2; }));
    EXPECT_EQ(peer.ReceivedCharacters().back().value, 0);
}

TEST_F(PeerTest, PeerCanHoldTheUartTransmitterInPacedMode) {
    peer.SetHoldUartSender(true);
    u.W(reg::kRbrThr, 'h');
    // The clock is unthrottled, so without the hold one character would be gone long before the 50
    // ms are over.
    EXPECT_FALSE(u.uart->WaitTransmitterIdle(50ms));
    EXPECT_TRUE(peer.ReceivedBytes().empty());
    peer.SetHoldUartSender(false);
    ASSERT_TRUE(peer.WaitForReceived(1, 5s));
}

TEST(Reconnect, ConnectingAConnectedEndpointMovesIt) {
    UartOnBus a(sim::kUart16550, 12, sim::Space::Io, 0x3F8);
    UartOnBus b(sim::kUart16550, 13, sim::Space::Io, 0x2F8);
    sim::ScriptedPeer peer("peer", &a.clock);
    // RTS and DTR go on before a cable exists. B seeing them afterwards shows that plugging in
    // passes on the present levels and not just later changes.
    a.W(reg::kMcr, 0x03);
    auto first = sim::SerialLine::NullModem(*a.uart, *b.uart);
    // The null modem takes A's RTS to CTS (0x10) and A's DTR to both DSR (0x20) and DCD (0x80),
    // together 0xB0.
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0xB0u);
    // The first line object stays alive but loses both ends, since an endpoint belongs to one line
    // at a time.
    auto second = sim::SerialLine::Straight(*a.uart, peer);      // A moves to the peer
    EXPECT_FALSE(first->Connected());
    EXPECT_TRUE(second->Connected());
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0x00u);                     // B's inputs fell
    EXPECT_TRUE(peer.ModemInput(sim::ModemSignal::Rts));
    EXPECT_TRUE(peer.ModemInput(sim::ModemSignal::Dtr));
    // Destroying the line object unplugs it, so the peer's inputs fall and A is free again.
    second.reset();
    EXPECT_FALSE(peer.ModemInput(sim::ModemSignal::Rts));
    EXPECT_FALSE(a.uart->IsConnected());
}

TEST(Reconnect, DestroyingAnEndpointDisconnectsItsLine) {
    UartOnBus a(sim::kUart16550, 12, sim::Space::Io, 0x3F8);
    // The peer lives on the heap so that it can be destroyed before the cable, the reverse of the
    // usual order.
    auto peer = std::make_unique<sim::ScriptedPeer>("peer", &a.clock);
    auto cable = sim::SerialLine::Straight(*a.uart, *peer);
    peer->SetModemLine(sim::ModemSignal::Dcd, true);
    // This read also clears the delta bits left by the rise. Without it the last check could not
    // tell the fall from the earlier change.
    EXPECT_EQ(a.R(reg::kMsr) & 0x80, 0x80u);
    peer.reset();
    EXPECT_FALSE(cable->Connected());
    EXPECT_EQ(a.R(reg::kMsr), 0x08u);                            // DCD fell (delta DCD)
}

// --- Line transmitter -----------------------------------------------------------------------------

TEST(LineTransmitterTest, PausesClearsAndReportsPending) {
    sim::LineClock clock;
    clock.SetSpeedFactor(10);
    // The callback holds references to the mutex and the vector. Both are declared before the
    // transmitter, so they outlive it.
    std::mutex m;
    std::vector<std::uint16_t> out;
    sim::LineTransmitter tx("tx", &clock, [&](const sim::LineChar& c) {
        std::lock_guard<std::mutex> lock(m);
        out.push_back(c.bits);
    });
    // Pausing before queueing makes the count of 6 exact, since no character can leave in between.
    tx.SetPaused(true);
    tx.Queue(std::string_view("abcdef"), sim::Settings(1200));
    EXPECT_EQ(tx.Pending(), 6u);
    // At 1200 baud and ten times the speed a 10-bit character takes about 0.83 ms, so six need
    // about 5 ms. A wait of 20 ms would succeed if the pause did not hold.
    EXPECT_FALSE(tx.WaitIdle(20ms));
    tx.SetPaused(false);
    ASSERT_TRUE(tx.WaitIdle(5s));
    EXPECT_EQ(tx.Delivered(), 6u);
    tx.SetPaused(true);
    tx.Queue(std::string_view("xyz"), sim::Settings(1200));
    // The transmitter is still paused, so none of "xyz" can slip out before Clear drops it. The
    // "!" sent later shows that the queue still works afterwards.
    tx.Clear();
    EXPECT_EQ(tx.Pending(), 0u);
    tx.SetPaused(false);
    tx.Queue(std::string_view("!"), sim::Settings(1200));
    ASSERT_TRUE(tx.WaitIdle(5s));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcdef!");
}

// --- Trace and counters ---------------------------------------------------------------------------

TEST(UartTrace, RingAndCallbackRecordAccessesByRegisterNameAndIrqChanges) {
    UartOnBus u(sim::kUart16550, 14, sim::Space::Io, 0x3F8);
    std::vector<std::string> lines;
    std::mutex m;
    u.uart->SetTraceCallback([&](const sim::UartTraceRecord& r) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(sim::FormatTraceRecord("COM4", r));
    });
    // The six accesses below and two interrupt changes make eight records. The callback gets them
    // all, while the ring of 4 keeps just the newest: IER, IRQ, IIR, IRQ.
    u.uart->EnableTraceRing(4);
    // LCR bit 7 switches offset 0 to the divisor latch, so the next write is traced as DLL and not
    // as the transmit register.
    u.W(reg::kLcr, 0x80);
    u.W(reg::kRbrThr, 0x0C);
    u.W(reg::kLcr, 0x03);
    // OUT2 opens the interrupt gate. Without it the IER write would raise no interrupt, and the
    // IRQ records would be absent.
    u.W(reg::kMcr, 0x08);
    u.W(reg::kIer, 0x02);
    u.R(reg::kIirFcr);
    const auto ring = u.uart->TraceRing();
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_STREQ(ring[0].reg, "IER");
    EXPECT_EQ(ring[0].kind, sim::UartTraceRecord::Kind::Write);
    EXPECT_STREQ(ring[1].reg, "IRQ");   // THR empty raised by the IER write
    EXPECT_EQ(ring[1].value, 1u);
    EXPECT_STREQ(ring[2].reg, "IIR");
    EXPECT_EQ(ring[2].kind, sim::UartTraceRecord::Kind::Read);
    EXPECT_EQ(ring[2].value, 0x02u);
    EXPECT_STREQ(ring[3].reg, "IRQ");   // released by the IIR read that reported it
    EXPECT_EQ(ring[3].value, 0u);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[1], "COM4 W DLL   +0x00/1 0x0c");
        EXPECT_EQ(lines[6], "COM4 R IIR   +0x02/1 0x02");
        EXPECT_EQ(lines[7], "COM4 IRQ released");
    }
    // The callback refers to lines and the mutex, which are destroyed before u because they are
    // declared after it. It has to be removed while they still exist.
    u.uart->SetTraceCallback({});
    // A size of zero turns the ring off and empties it, so the LSR read that follows leaves no
    // record.
    u.uart->EnableTraceRing(0);
    u.R(reg::kLsr);
    EXPECT_TRUE(u.uart->TraceRing().empty());
}

TEST(UartCountersTest, CountTrafficInterruptsErrorsAndDrops) {
    UartOnBus a(sim::kUart16550, 15, sim::Space::Io, 0x3F8);
    UartOnBus b(sim::kUart16550, 16, sim::Space::Io, 0x2F8);
    a.clock.SetUnthrottled();
    b.clock.SetUnthrottled();
    auto cable = sim::SerialLine::NullModem(*a.uart, *b.uart);
    // Divisor 1 is 115200 baud and divisor 2 is 57600.
    a.SetDivisor(1);
    b.SetDivisor(2);                                // mismatched rate: every byte is an error
    b.W(reg::kMcr, 0x08);
    b.W(reg::kIer, 0x01);
    a.uart->SetFaults(sim::UartFaults{std::nullopt, false, true});  // hold the transmitter
    for (int i = 0; i < 5; ++i) a.W(reg::kRbrThr, 'a' + i);   // FIFOs off: one fits, four dropped
    // Clearing the faults lets the one byte that was accepted go out.
    a.uart->SetFaults({});
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    // Sending, receiving and the interrupt finish independently of this thread, so the counters
    // are read only after all three waits.
    ASSERT_TRUE(TestIrqSink::Installed().WaitLevel(16, true, 5s));
    const sim::UartCounters ca = a.uart->Counters();
    const sim::UartCounters cb = b.uart->Counters();
    EXPECT_EQ(ca.bytesSent, 1u);
    EXPECT_EQ(ca.charactersDropped, 4u);
    EXPECT_EQ(cb.bytesReceived, 1u);
    EXPECT_EQ(cb.lineErrors, 1u);
    EXPECT_EQ(cb.framingErrors, 1u);
    EXPECT_EQ(cb.interruptsRaised, 1u);
    a.uart->ResetCounters();
    EXPECT_EQ(a.uart->Counters().bytesSent, 0u);
}

}  // namespace
