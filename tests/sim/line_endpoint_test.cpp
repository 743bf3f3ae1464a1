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

// A frame is one start bit plus data, parity and stop bits. 8N1 gives 1 + 8 + 1 = 10 bits, and 10
// / 9600 s is 1041.667 us; 5N1.5 gives 1 + 5 + 1.5 = 7.5 bits.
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
        // The tolerance absorbs the rounding of the table to three decimals.
        EXPECT_NEAR(us, c.microseconds, 0.01) << sim::ToString(c.s);
    }
    // A rate of zero has no frame time; the result must be zero rather than a division by zero.
    EXPECT_EQ(sim::CharacterTime(sim::Settings(0)).count(), 0);
}

// The sender's bits pass through unchanged when both ends agree, apart from the cut to the data
// width: 0xA5 & 0x7F is 0x25 at seven bits.
TEST(DecodeCharacter, MatchingSettingsGiveTheDataMaskedToTheReceiverWidth) {
    sim::LineChar ch;
    ch.bits = 0xA5;
    ch.settings = sim::Settings(9600);
    sim::ReceivedChar rc = sim::DecodeCharacter(ch, sim::Settings(9600));
    EXPECT_EQ(rc.value, 0xA5);
    EXPECT_FALSE(rc.HasError());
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
            // Compatible pairs decode normally, so the garbling rule below does not apply to them.
            if (sim::SettingsCompatible(tx, rx)) continue;
            for (unsigned v = 0; v < 256; ++v) {
                sim::LineChar ch;
                ch.bits = static_cast<std::uint16_t>(v);
                ch.settings = tx;
                const sim::ReceivedChar rc = sim::DecodeCharacter(ch, rx);
                ASSERT_TRUE(rc.framingError) << sim::ToString(tx) << " -> " << sim::ToString(rx) << " " << v;
                // The garbled value may equal neither the byte as sent nor its part within the
                // sender's data bits. From a 7-bit sender, 0xA5 must therefore arrive as neither
                // 0xA5 nor 0x25, so a test that ignores the error flags still notices a wrong rate
                // or format.
                ASSERT_NE(rc.value, v & ((1u << tx.format.dataBits) - 1)) << sim::ToString(tx) << " " << v;
                ASSERT_NE(rc.value, v) << sim::ToString(tx) << " " << v;
            }
        }
    }
}

// --- Scripted peer --------------------------------------------------------------------------------

class PeerTest : public ::testing::Test {
protected:
    // Both ends must run at the same rate or each character would arrive garbled: divisor 2 gives
    // 115200 / 2 = 57600, which is the peer's setting.
    PeerTest() {
        peer.SetSettings(kSettings);
        cable = sim::SerialLine::Straight(*u.uart, peer);
        u.SetDivisor(2);                 // 57600
        // Enables the FIFOs and clears both. The tests write several characters in a row without
        // polling for room, which would lose characters with the FIFOs off.
        u.W(reg::kIirFcr, 0x07);
    }
    const sim::LineSettings kSettings = sim::Settings(57600);
    UartOnBus u{sim::kUart16550, 11, sim::Space::Io, 0x3E0};
    sim::ScriptedPeer peer{"peer"};
    // Declared last so that it is destroyed first, while the UART and the peer it joins still
    // exist.
    std::unique_ptr<sim::SerialLine> cable;
};

TEST_F(PeerTest, ResponderAnswersEachReceivedCharacterAsItArrives) {
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<SimTime> calledAt;
    peer.SetResponder([&](sim::ScriptedPeer& p, const sim::ReceivedChar& c) {
        ++calls;
        {
            // The mutex guards calledAt between the responder and the test body, which reads it
            // further down.
            std::lock_guard<std::mutex> lock(m);
            calledAt.push_back(Now());
        }
        const std::uint8_t upper = static_cast<std::uint8_t>(c.value - 'a' + 'A');
        p.Send({&upper, 1});
    });
    const SimTime start = Now();
    for (char ch : std::string("abc")) u.W(reg::kRbrThr, ch);
    // 'a', 'b', 'c' reach the peer after one, two and three frames; each answer is queued at
    // once and the answers follow each other back to back: the last one is in after four frames.
    ASSERT_TRUE(u.uart->WaitRxFifoCount(3, 5s));
    EXPECT_FRAMES(NsSince(start), 4, kSettings);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(calledAt.size(), 3u);
        // Entry i is due i + 1 frames after the start. At 10 bits and 57600 baud a frame is about
        // 174 us, so the calls fall near 174, 347 and 521 us.
        for (std::size_t i = 0; i < calledAt.size(); ++i) EXPECT_FRAMES(NsBetween(start, calledAt[i]), i + 1, kSettings);
    }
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
    // The write replaces the whole register, so one access raises RTS and drops DTR. The test
    // waits for RTS and then expects DTR to be off already.
    u.W(reg::kMcr, 0x02);                                        // RTS on, DTR off
    EXPECT_TRUE(peer.WaitForModemInput(sim::ModemSignal::Rts, true, 5s));
    EXPECT_FALSE(peer.ModemInput(sim::ModemSignal::Dtr));
    const std::pair<sim::ModemSignal, std::uint8_t> lines[] = {
        {sim::ModemSignal::Cts, 0x10}, {sim::ModemSignal::Dsr, 0x20}, {sim::ModemSignal::Ri, 0x40}, {sim::ModemSignal::Dcd, 0x80}};
    for (const auto& [signal, bit] : lines) {
        peer.SetModemLine(signal, true);
        // The mask keeps the four line states and drops the delta bits below them. Comparing the
        // whole upper half shows that the signal sets its own bit and no other.
        EXPECT_EQ(u.R(reg::kMsr) & 0xF0, bit) << sim::ToString(signal);
        // Dropped again so that the next round sees a single line raised.
        peer.SetModemLine(signal, false);
    }
}

TEST_F(PeerTest, BreakFromTheUartIsCountedByThePeer) {
    const SimTime start = Now();
    // 0x43 is 8N1 (0x03) with the set-break bit (0x40). The peer reports the break after one frame
    // time, as it would a character.
    u.W(reg::kLcr, 0x43);
    ASSERT_TRUE(peer.WaitForReceived(1, 5s));
    EXPECT_FRAMES(NsSince(start), 1, kSettings);
    EXPECT_EQ(peer.BreaksReceived(), 1u);
    // Ending the break and starting it again makes a second one; a break that is merely held
    // counts once.
    u.W(reg::kLcr, 0x03);
    u.W(reg::kLcr, 0x43);
    EXPECT_TRUE(Eventually([&] { return peer.BreaksReceived() == 2; }));
    EXPECT_EQ(peer.ReceivedCharacters().back().value, 0);
    EXPECT_TRUE(peer.ReceivedCharacters().back().breakInterrupt);
}

TEST_F(PeerTest, PeerReceivesAtTheLineRateAndNeverHoldsTheSender) {
    const SimTime start = Now();
    for (char ch : std::string("0123456789abcdef")) u.W(reg::kRbrThr, ch);
    // The sixteen characters go out back to back, so the n-th is complete n frames after the
    // start. A receiver that held the sender would push the later ones past their time.
    for (std::size_t n = 1; n <= 16; ++n) {
        ASSERT_TRUE(peer.WaitForReceived(n, 1s)) << n;
        EXPECT_FRAMES(NsSince(start), n, kSettings) << n;
    }
    // With a zero timeout the transmitter must already be idle at the moment the last character
    // has arrived.
    EXPECT_TRUE(u.uart->WaitTransmitterIdle(0s));
    const auto bytes = peer.ReceivedBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789abcdef");
}

TEST(Reconnect, ConnectingAConnectedEndpointMovesIt) {
    UartOnBus a(sim::kUart16550, 12, sim::Space::Io, 0x3F8);
    UartOnBus b(sim::kUart16550, 13, sim::Space::Io, 0x2F8);
    sim::ScriptedPeer peer("peer");
    // Set before any cable exists, so the outputs must be carried over when the line is connected.
    a.W(reg::kMcr, 0x03);
    auto first = sim::SerialLine::NullModem(*a.uart, *b.uart);
    // 0xB0 is CTS (0x10), DSR (0x20) and DCD (0x80): the null modem turns A's RTS into B's CTS and
    // A's DTR into both DSR and DCD. RI stays off.
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0xB0u);
    auto second = sim::SerialLine::Straight(*a.uart, peer);      // A moves to the peer
    EXPECT_FALSE(first->Connected());
    EXPECT_TRUE(second->Connected());
    EXPECT_EQ(b.R(reg::kMsr) & 0xF0, 0x00u);                     // B's inputs fell
    EXPECT_TRUE(peer.ModemInput(sim::ModemSignal::Rts));
    EXPECT_TRUE(peer.ModemInput(sim::ModemSignal::Dtr));
    // Destroying the line object unplugs the cable, so the peer's inputs fall and A is left
    // unconnected.
    second.reset();
    EXPECT_FALSE(peer.ModemInput(sim::ModemSignal::Rts));
    EXPECT_FALSE(a.uart->IsConnected());
}

TEST(Reconnect, DestroyingAnEndpointDisconnectsItsLine) {
    UartOnBus a(sim::kUart16550, 12, sim::Space::Io, 0x3F8);
    auto peer = std::make_unique<sim::ScriptedPeer>("peer");
    auto cable = sim::SerialLine::Straight(*a.uart, *peer);
    peer->SetModemLine(sim::ModemSignal::Dcd, true);
    // Reading MSR also clears its delta bits, so the exact 0x08 expected below comes from the
    // later fall of DCD alone.
    EXPECT_EQ(a.R(reg::kMsr) & 0x80, 0x80u);
    peer.reset();
    EXPECT_FALSE(cable->Connected());
    EXPECT_EQ(a.R(reg::kMsr), 0x08u);                            // DCD fell (delta DCD)
}

// --- Line transmitter -----------------------------------------------------------------------------

// What a transmitter handed out, and when.
struct Emitted {
    std::mutex m;
    std::vector<std::uint16_t> bits;
    std::vector<SimTime> at;
    // Both vectors grow under one lock, so bits[i] and at[i] describe the same character.
    void Note(const sim::LineChar& c) {
        std::lock_guard<std::mutex> lock(m);
        bits.push_back(c.bits);
        at.push_back(Now());
    }
};

TEST(LineTransmitterTest, PausesClearsAndReportsPending) {
    Emitted out;
    sim::LineTransmitter tx([&](const sim::LineChar& c) { out.Note(c); });
    const sim::LineSettings s = sim::Settings(1200);
    // Paused before anything is queued, so all six characters stay pending and WaitIdle has to
    // time out.
    tx.SetPaused(true);
    tx.Queue(std::string_view("abcdef"), s);
    EXPECT_EQ(tx.Pending(), 6u);
    EXPECT_FALSE(tx.WaitIdle(20ms));
    EXPECT_EQ(tx.Delivered(), 0u);
    const SimTime resumed = Now();
    tx.SetPaused(false);
    ASSERT_TRUE(tx.WaitIdle(5s));
    // Six frames of 10 bits at 1200 baud take 50 ms, counted from the resume and not from the time
    // of queueing.
    EXPECT_FRAMES(NsSince(resumed), 6, s);
    EXPECT_EQ(tx.Delivered(), 6u);
    tx.SetPaused(true);
    tx.Queue(std::string_view("xyz"), s);
    // Cleared while still paused, so none of "xyz" has gone out; the final string shows "!"
    // straight after "abcdef".
    tx.Clear();
    EXPECT_EQ(tx.Pending(), 0u);
    tx.SetPaused(false);
    tx.Queue(std::string_view("!"), s);
    ASSERT_TRUE(tx.WaitIdle(5s));
    std::lock_guard<std::mutex> lock(out.m);
    EXPECT_EQ(std::string(out.bits.begin(), out.bits.end()), "abcdef!");
}

TEST(LineTransmitterTest, FramesFollowBackToBackAtTheirOwnRateAndRestartAfterAPause) {
    Emitted out;
    sim::LineTransmitter tx([&](const sim::LineChar& c) { out.Note(c); });
    const sim::LineSettings slow = sim::Settings(2400), fast = sim::Settings(19200, 7, sim::Parity::Odd);
    const SimTime start = Now();
    tx.Queue(std::string_view("ab"), slow);
    tx.Queue(std::string_view("cd"), fast);  // each character keeps the settings it was queued with
    ASSERT_TRUE(tx.WaitIdle(1s));
    {
        std::lock_guard<std::mutex> lock(out.m);
        ASSERT_EQ(out.at.size(), 4u);
        // Both formats have 10 bits: about 4.167 ms at 2400 baud and 0.521 ms at 19200. The
        // characters are therefore due near 4.167, 8.333, 8.854 and 9.375 ms.
        const double expected[] = {FrameNs(slow), 2 * FrameNs(slow), 2 * FrameNs(slow) + FrameNs(fast),
                                   2 * FrameNs(slow) + 2 * FrameNs(fast)};
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(NsBetween(start, out.at[i]), expected[i], 4.0) << i;
    }

    // Paused half-way through a frame, the frame starts afresh on resume.
    const SimTime queued = Now();
    tx.Queue(std::string_view("e"), slow);
    sim::SleepUntil(queued + SimDuration(static_cast<long long>(FrameNs(slow) / 2)));
    tx.SetPaused(true);
    // The pause outlasts a whole 4.167 ms frame, so a transmitter that kept running would have
    // finished the character. It still counts as pending.
    sim::SleepFor(10ms);
    EXPECT_EQ(tx.Pending(), 1u);
    const SimTime resumed = Now();
    tx.SetPaused(false);
    ASSERT_TRUE(tx.WaitIdle(1s));
    EXPECT_FRAMES(NsSince(resumed), 1, slow);
    EXPECT_EQ(tx.Delivered(), 5u);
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
    // The six accesses and two IRQ changes below make eight records. The ring keeps the newest
    // four, from the IER write on, while the callback sees all eight.
    u.uart->EnableTraceRing(4);
    u.W(reg::kLcr, 0x80);
    // With the divisor latch bit set by the write before, offset 0 is the divisor's low byte, so
    // the trace must name it DLL and not THR.
    u.W(reg::kRbrThr, 0x0C);
    u.W(reg::kLcr, 0x03);
    // OUT2 lets the interrupt output reach the line; without it the IER write would give no IRQ
    // record.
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
    // The callback refers to lines and m, which are destroyed before u, so it is removed while
    // they still exist.
    u.uart->SetTraceCallback({});
    u.uart->EnableTraceRing(0);
    u.R(reg::kLsr);
    EXPECT_TRUE(u.uart->TraceRing().empty());
}

TEST(UartCountersTest, CountTrafficInterruptsErrorsAndDrops) {
    UartOnBus a(sim::kUart16550, 15, sim::Space::Io, 0x3F8);
    UartOnBus b(sim::kUart16550, 16, sim::Space::Io, 0x2F8);
    auto cable = sim::SerialLine::NullModem(*a.uart, *b.uart);
    a.SetDivisor(1);
    b.SetDivisor(2);                                // mismatched rate: every byte is an error
    b.W(reg::kMcr, 0x08);
    // Received data is the one interrupt source enabled, so the faulty byte raises a single
    // interrupt, counted as a receive interrupt even though it also counts as a line error.
    b.W(reg::kIer, 0x01);
    a.uart->SetFaults(sim::UartFaults{std::nullopt, false, true});  // hold the transmitter
    for (int i = 0; i < 5; ++i) a.W(reg::kRbrThr, 'a' + i);   // FIFOs off: one fits, four dropped
    a.uart->SetFaults({});
    ASSERT_TRUE(a.uart->WaitTransmitterIdle(5s));
    ASSERT_TRUE(b.uart->WaitRxFifoCount(1, 5s));
    // The counters are read after the line has risen, so the interrupt is already included.
    ASSERT_TRUE(TestIrqSink::Installed().WaitLevel(16, true, 5s));
    const sim::UartCounters ca = a.uart->Counters();
    const sim::UartCounters cb = b.uart->Counters();
    EXPECT_EQ(ca.bytesSent, 1u);
    EXPECT_EQ(ca.charactersDropped, 4u);
    EXPECT_EQ(cb.bytesReceived, 1u);
    EXPECT_EQ(cb.lineErrors, 1u);
    EXPECT_EQ(cb.framingErrors, 1u);
    EXPECT_EQ(cb.interruptsRaised, 1u);
    EXPECT_EQ(cb.receiveInterrupts, 1u);
    // A's IER was never written, so its traffic and dropped characters raise nothing.
    EXPECT_EQ(ca.interruptsRaised, 0u);
    a.uart->ResetCounters();
    EXPECT_EQ(a.uart->Counters().bytesSent, 0u);
}

}  // namespace
