// The GPS receiver model: start-up text, fixes once per receiver second, NMEA framing and
// checksums, rate mismatch, absent and silent receivers, timing pulses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/gps_receiver.h"
#include "sim/line_clock.h"
#include "sim/nmea.h"
#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "sim/uart_model.h"

namespace {

using namespace std::chrono_literals;
using sim::GpsReceiver;

// Returns false on timeout instead of failing the test, so callers wrap it in ASSERT_TRUE. The
// predicate is tested before the deadline, so a condition that already holds returns at once, and
// it runs on the calling thread about every 200 us.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Splits what arrived into CR LF terminated sentences (an unterminated tail is dropped).
std::vector<std::string> SplitSentences(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> out;
    std::string current;
    for (std::uint8_t b : bytes) {
        current.push_back(static_cast<char>(b));
        // The size test must come first: with one character held, size() - 2 would wrap to a huge
        // unsigned value and compare would throw std::out_of_range.
        if (current.size() >= 2 && current.compare(current.size() - 2, 2, "\r\n") == 0) {
            out.push_back(current);
            current.clear();
        }
    }
    return out;
}

// Checks "$<body>*HH\r\n" with HH the XOR of the body, independently of the model's code.
::testing::AssertionResult ValidNmea(const std::string& s) {
    // Six is the shortest possible sentence, "$*HH" plus CR LF with an empty body. The length test
    // also keeps s[0] from being read on an empty string.
    if (s.size() < 6 || s[0] != '$') return ::testing::AssertionFailure() << "no '$': " << s;
    const std::size_t star = s.rfind('*');
    // star + 5 == size means that exactly '*', two digits, CR and LF end the string. Because this
    // is tested before substr, star + 3 is then within the string.
    if (star == std::string::npos || star + 5 != s.size() || s.substr(star + 3) != "\r\n") {
        return ::testing::AssertionFailure() << "bad tail: " << s;
    }
    unsigned sum = 0;
    // Starts at 1 to leave out the '$' and stops before the '*'. The cast keeps a byte of 0x80 or
    // more from being sign-extended into the upper bits of the sum.
    for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
    const unsigned given = std::stoul(s.substr(star + 1, 2), nullptr, 16);
    const std::string hex = s.substr(star + 1, 2);
    // std::stoul reads lower-case digits just as well, so the case of the two digits needs its own
    // check.
    if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return ::testing::AssertionFailure() << "checksum not upper-case hex: " << s;
    }
    if (given != sum) return ::testing::AssertionFailure() << "checksum " << hex << " wrong: " << s;
    return ::testing::AssertionSuccess();
}

// Field 0 is the sentence name, field 1 what follows the first comma; with too few commas the
// result is empty. For "$GPTXT,01*62" and index 1, start moves to 7, the next delimiter is the '*'
// at 9, and the two characters "01" are returned.
std::string Field(const std::string& sentence, unsigned index) {
    std::size_t start = 0;
    for (unsigned i = 0; i < index; ++i) {
        start = sentence.find(',', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    // Without a further delimiter find_first_of gives npos; the length is then still larger than
    // what is left, and substr stops at the end of the string.
    return sentence.substr(start, sentence.find_first_of(",*", start) - start);
}

TEST(Nmea, ChecksumIsTheXorOfTheBody) {
    EXPECT_EQ(sim::nmea::Checksum(""), 0u);
    EXPECT_EQ(sim::nmea::Checksum("A"), 0x41u);
    EXPECT_EQ(sim::nmea::Checksum("AB"), 0x41u ^ 0x42u);
    // Worked by hand: 47^50^54^58^54^2C^30^31 in hex is 62, the comma included and the '$' and '*'
    // left out.
    EXPECT_EQ(sim::nmea::Sentence("GPTXT,01"), "$GPTXT,01*62\r\n");
    // 86399 and 86400 lie on either side of a full day of seconds; here only framing and checksum
    // are checked for them, not the time of day.
    for (const std::string& s : {sim::nmea::TextSentence(), sim::nmea::Gga(0), sim::nmea::Rmc(0),
                                 sim::nmea::Gga(86399), sim::nmea::Rmc(86400)}) {
        EXPECT_TRUE(ValidNmea(s));
    }
    EXPECT_EQ(sim::nmea::TextSentence().rfind("$GPTXT,", 0), 0u);
    EXPECT_EQ(Field(sim::nmea::Gga(1), 1), "120001.00");
    // 3661 s is one hour, one minute and one second past the 12:00:00 start, so hours, minutes and
    // seconds each have to advance.
    EXPECT_EQ(Field(sim::nmea::Rmc(3661), 1), "130101.00");
    EXPECT_EQ(Field(sim::nmea::Rmc(0), 2), "A") << "a valid fix";
    EXPECT_EQ(Field(sim::nmea::Gga(0), 6), "1") << "GPS fix quality";
}

// The receiver on a straight cable to a scripted peer that decodes at a given rate.
class GpsOnPeer : public ::testing::Test {
protected:
    void SetUp() override {
        clock.SetSpeedFactor(20);  // a receiver second is 50 ms
        clock.SetPacing(sim::LineClock::Pacing::Off);
        // The receiver below is built without a rate, so the peer has to decode at the receiver's
        // default for the text to be readable.
        peer.SetSettings(sim::Settings(38400));
        cable = sim::SerialLine::Straight(peer, gps);
    }
    // The declaration order matters: receiver and peer take the clock's address, so the clock is
    // built first and destroyed last, and the cable goes before the two ends it joins.
    sim::LineClock clock;
    GpsReceiver gps{&clock};
    sim::ScriptedPeer peer{"decoder", &clock};
    std::unique_ptr<sim::SerialLine> cable;
};

TEST_F(GpsOnPeer, StartsWithTextThenSendsValidFixesEverySecond) {
    gps.SetPowered(true);
    // Seven sentences are the start-up text plus three GGA/RMC pairs, enough to compare the times
    // of neighbouring seconds.
    ASSERT_TRUE(WaitUntil([&] { return SplitSentences(peer.ReceivedBytes()).size() >= 7; }));
    // Power goes off and the line runs idle before the bytes are read again, so the counters and
    // the received data no longer move while they are compared.
    gps.SetPowered(false);
    ASSERT_TRUE(gps.WaitIdle(2s));
    const auto sentences = SplitSentences(peer.ReceivedBytes());
    ASSERT_GE(sentences.size(), 7u);
    EXPECT_EQ(sentences[0].rfind("$GPTXT,", 0), 0u) << sentences[0];
    for (const auto& s : sentences) EXPECT_TRUE(ValidNmea(s));
    // Then GGA and RMC pairs, one pair per second, their times one second apart.
    for (std::size_t i = 1; i + 1 < sentences.size(); i += 2) {
        // Odd indexes hold GGA because index 0 is the text. The loop bound leaves out a last GGA
        // that has no RMC after it.
        EXPECT_EQ(sentences[i].rfind("$GPGGA,", 0), 0u) << sentences[i];
        EXPECT_EQ(sentences[i + 1].rfind("$GPRMC,", 0), 0u) << sentences[i + 1];
        EXPECT_EQ(Field(sentences[i], 1), Field(sentences[i + 1], 1));
    }
    EXPECT_EQ(Field(sentences[1], 1), "120000.00");
    EXPECT_EQ(Field(sentences[3], 1), "120001.00");
    EXPECT_EQ(gps.SentencesSent(), 1 + 2 * gps.FixSeconds());
    for (const auto& c : peer.ReceivedCharacters()) EXPECT_FALSE(c.HasError());
}

TEST_F(GpsOnPeer, EveryPowerOnStartsAgainWithTheText) {
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        peer.ClearReceived();
        gps.SetPowered(true);
        // Seven is the length of "$GPTXT,", so begin() + 7 below stays within the received bytes.
        ASSERT_TRUE(peer.WaitForReceived(7, 2s));
        const auto bytes = peer.ReceivedBytes();
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 7), "$GPTXT,");
        gps.SetPowered(false);
        ASSERT_TRUE(gps.WaitIdle(2s));
    }
    // The counters add up over the power cycles; switching off does not reset them.
    EXPECT_EQ(gps.PowerOns(), 3u);
    EXPECT_EQ(gps.TextSentences(), 3u);
}

TEST_F(GpsOnPeer, FirstCharactersArriveSoonAfterPowerOnWhateverTheSpeed) {
    // A receiver second lasts 1 s at the first factor and 50 ms at the second, yet the same limit
    // applies to both, because the probe's wait is real time and does not shrink with the factor.
    for (double factor : {1.0, 20.0}) {
        SCOPED_TRACE(factor);
        clock.SetSpeedFactor(factor);
        peer.ClearReceived();
        const auto start = std::chrono::steady_clock::now();
        gps.SetPowered(true);
        ASSERT_TRUE(peer.WaitForReceived(6, 2s));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // About 2 ms of start-up plus six characters at 38400 (1.6 ms of line time); the bound
        // leaves room for a loaded machine but stays under the 100 ms a detection probe waits.
        EXPECT_LT(elapsed, 80ms);
        gps.SetPowered(false);
        ASSERT_TRUE(gps.WaitIdle(2s));
    }
}

// The length is one real second divided by the factor, for example 1000 ms / 40 = 25 ms. The
// receiver stays off throughout, so only the calculation is tested.
TEST_F(GpsOnPeer, SecondFollowsTheSpeedFactor) {
    const struct {
        double factor;
        std::chrono::milliseconds second;
    } cases[] = {{1, 1000ms}, {10, 100ms}, {40, 25ms}};
    for (const auto& c : cases) {
        clock.SetSpeedFactor(c.factor);
        EXPECT_EQ(gps.SecondLength(), std::chrono::nanoseconds(c.second)) << c.factor;
    }
    // An unthrottled clock has no factor to divide by, so a fixed length takes its place.
    clock.SetUnthrottled();
    EXPECT_EQ(gps.SecondLength(), GpsReceiver::kUnthrottledSecond);
    // An explicit length wins over the one taken from the clock, which is still unthrottled here;
    // zero removes it again and the fixed length returns.
    gps.SetSecondLength(7ms);
    EXPECT_EQ(gps.SecondLength(), 7ms);
    gps.SetSecondLength(0ms);
    EXPECT_EQ(gps.SecondLength(), GpsReceiver::kUnthrottledSecond);
}

TEST_F(GpsOnPeer, PulsesOncePerSecondWhilePowered) {
    // Atomic because the callback can run while this thread polls the counts.
    std::atomic<int> rises{0}, falls{0};
    gps.SetPulseOutput([&](bool level) { (level ? rises : falls)++; });
    const auto start = std::chrono::steady_clock::now();
    gps.SetPowered(true);
    ASSERT_TRUE(WaitUntil([&] { return gps.Pulses() >= 4; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Four seconds of 50 ms: not before 200 ms (scheduling can only make it later).
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 4s);
    gps.SetPowered(false);
    // Read after power-off, when no further pulse is counted. The output callback of the last one
    // may still be under way, hence the wait for rises and falls to catch up.
    const auto pulses = gps.Pulses();
    ASSERT_TRUE(WaitUntil([&] { return rises.load() == static_cast<int>(pulses) && falls.load() == rises.load(); }));
    // Unpowered: a manual tick gives neither pulse nor fix.
    gps.TickSecond();
    EXPECT_EQ(gps.Pulses(), pulses);
}

TEST_F(GpsOnPeer, ManualCadenceSendsOneSecondPerTick) {
    // Set before power-on, so that no automatic second can slip in between the ticks counted
    // below.
    gps.SetAutoCadence(false);
    // Read straight after the ticks without waiting, so TickSecond must have run the pulse
    // callback before it returns.
    int rises = 0;
    gps.SetPulseOutput([&](bool level) { rises += level ? 1 : 0; });
    gps.SetPowered(true);
    // Ticking only after the text has been counted keeps it ahead of the fixes in the output.
    ASSERT_TRUE(WaitUntil([&] { return gps.TextSentences() == 1; }));
    for (int i = 0; i < 3; ++i) gps.TickSecond();
    EXPECT_EQ(rises, 3);
    EXPECT_EQ(gps.Pulses(), 3u);
    EXPECT_EQ(gps.FixSeconds(), 3u);
    ASSERT_TRUE(gps.WaitIdle(2s));
    const auto sentences = SplitSentences(peer.ReceivedBytes());
    ASSERT_EQ(sentences.size(), 7u);
    // The GGA sentences are at indexes 1, 3 and 5, so index 5 belongs to the third tick, two
    // seconds after 12:00:00.
    EXPECT_EQ(Field(sentences[5], 1), "120002.00");
    EXPECT_EQ(gps.Sentences(), sentences);
}

// Rates of receiver and decoder: equal rates give the text, different ones garbage with errors.
struct RateCase {
    double gps;
    double uart;
    bool readable;
};

class GpsRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(GpsRate, BoardUartReadsTextOnlyAtTheReceiversRate) {
    const RateCase& c = GetParam();
    sim::LineClock clock;  // real time, as the detection probe runs
    GpsReceiver gps(&clock, c.gps);
    auto uart = sim::UartModel::MakeBoardUart("gps-uart", -1, &clock);
    auto cable = sim::SerialLine::Straight(*uart, gps);
    // What the detection probe programs: divisor, 8N1, FIFOs reset and on, unit on.
    const unsigned divisor = static_cast<unsigned>(921600 / c.uart);
    // Bit 7 opens the divisor latch, so the next two writes load the divisor: 921600 / 38400 = 24,
    // or 96 for 9600. Writing 0x03 closes it again; only then does the 0x40 below reach the
    // interrupt enable register instead of the divisor's high byte.
    uart->WriteRegister(sim::uart_reg::kLcr, 0x80);
    uart->WriteRegister(sim::uart_reg::kRbrThr, divisor & 0xFF);
    uart->WriteRegister(sim::uart_reg::kIer, divisor >> 8);
    uart->WriteRegister(sim::uart_reg::kLcr, 0x03);
    uart->WriteRegister(sim::uart_reg::kMcr, 0);
    uart->WriteRegister(sim::uart_reg::kIirFcr, 0x07);
    uart->WriteRegister(sim::uart_reg::kIer, 0x40);
    gps.SetPowered(true);
    ASSERT_TRUE(uart->WaitRxFifoCount(6, 2s));
    EXPECT_GE(uart->ReadRegister(sim::uart_reg::kRxFifoCount), 6u);
    // The snapshot carries the error flags beside each character, which the comparison of the
    // bytes alone would not reveal.
    const auto fifo = uart->State().rxFifo;
    std::string first;
    bool anyError = false;
    for (std::size_t i = 0; i < 6; ++i) {
        first.push_back(static_cast<char>(fifo[i].value));
        anyError = anyError || fifo[i].framingError || fifo[i].parityError;
    }
    if (c.readable) {
        EXPECT_EQ(first, "$GPTXT");
        EXPECT_FALSE(anyError);
    } else {
        // With 9600 read at 38400, one sent bit lasts four of the UART's. '$' is 0x24, so its
        // start bit and two lowest data bits hold the line low for 12 bit times, and the stop bit,
        // expected in the tenth, reads low: a framing error.
        EXPECT_NE(first, "$GPTXT");
        EXPECT_TRUE(anyError);
    }
    gps.SetPowered(false);
}

INSTANTIATE_TEST_SUITE_P(Rates, GpsRate,
                         ::testing::Values(RateCase{38400, 38400, true}, RateCase{9600, 9600, true},
                                           RateCase{9600, 38400, false}, RateCase{38400, 9600, false}),
                         [](const auto& info) {
                             return "Gps" + std::to_string(static_cast<int>(info.param.gps)) + "Uart" +
                                    std::to_string(static_cast<int>(info.param.uart));
                         });

TEST(GpsPresence, AbsentSendsNothingAndSilentOnlyPulses) {
    sim::LineClock clock;
    clock.SetSpeedFactor(20);
    // A present receiver beside them shows how much time has passed.
    GpsReceiver present(&clock), silent(&clock), absent(&clock);
    silent.SetPresence(GpsReceiver::Presence::Silent);
    absent.SetPresence(GpsReceiver::Presence::Absent);
    sim::ScriptedPeer p1("p1", &clock), p2("p2", &clock), p3("p3", &clock);
    for (auto* p : {&p1, &p2, &p3}) p->SetSettings(sim::Settings(38400));
    auto c1 = sim::SerialLine::Straight(p1, present);
    auto c2 = sim::SerialLine::Straight(p2, silent);
    auto c3 = sim::SerialLine::Straight(p3, absent);
    for (auto* g : {&present, &silent, &absent}) g->SetPowered(true);
    // Three pulses from both neighbours show that the absent receiver had time for as many.
    ASSERT_TRUE(WaitUntil([&] { return present.Pulses() >= 3 && silent.Pulses() >= 3; }));
    ASSERT_TRUE(p1.WaitForReceived(50, 2s));
    EXPECT_TRUE(p2.ReceivedBytes().empty());
    EXPECT_TRUE(p3.ReceivedBytes().empty());
    EXPECT_EQ(silent.SentencesSent(), 0u);
    EXPECT_EQ(absent.SentencesSent(), 0u);
    EXPECT_EQ(absent.Pulses(), 0u);
    EXPECT_EQ(silent.CharactersSent(), 0u);
    // Made present again, the silent one talks from its next second.
    silent.SetPresence(GpsReceiver::Presence::Present);
    ASSERT_TRUE(WaitUntil([&] { return !SplitSentences(p2.ReceivedBytes()).empty(); }));
    // Power stayed on during the change, so the first sentence is a fix and not the text, which
    // belongs to power-on.
    const std::string first = SplitSentences(p2.ReceivedBytes()).at(0);
    EXPECT_EQ(first.rfind("$GPGGA,", 0), 0u) << first;
    EXPECT_TRUE(ValidNmea(first));
}

TEST(GpsPower, PowerOffStopsOutputMidSentence) {
    sim::LineClock clock;  // real time at 9600: the text takes ~45 ms
    GpsReceiver gps(&clock, 9600);
    sim::ScriptedPeer peer("p", &clock);
    peer.SetSettings(sim::Settings(9600));
    auto cable = sim::SerialLine::Straight(peer, gps);
    gps.SetPowered(true);
    // Three characters at 9600 take about 3 ms, so most of the text is still unsent when the power
    // goes.
    ASSERT_TRUE(peer.WaitForReceived(3, 2s));
    gps.SetPowered(false);
    ASSERT_TRUE(gps.WaitIdle(2s));
    EXPECT_LT(peer.ReceivedBytes().size(), sim::nmea::TextSentence().size());
    EXPECT_FALSE(gps.Powered());
}

}  // namespace
