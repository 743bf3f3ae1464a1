// The GPS receiver model: start-up text, fixes once per receiver second, NMEA framing and
// checksums, rate mismatch, absent and silent receivers, timing pulses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sim/clock_wait.h"
#include "sim/gps_receiver.h"
#include "sim/nmea.h"
#include "sim/sim_clock.h"
#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "sim/uart_model.h"

namespace {

using namespace std::chrono_literals;
using sim::GpsReceiver;

using SimTime = sim::SimClock::time_point;

// Polls in simulated time.
template <typename Pred>
bool WaitUntil(Pred pred, sim::SimClock::duration timeout = 10s) {
    return sim::PollUntil(pred, timeout);
}

SimTime Now() { return sim::SimClock::now(); }
long long NsSince(SimTime from) { return (Now() - from).count(); }

// Frame time of n characters of 8N1 at `baud`: ten bits each.
double CharsNs(double n, double baud) { return n * 10 * 1e9 / baud; }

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
        peer.SetSettings(sim::Settings(38400));
        cable = sim::SerialLine::Straight(peer, gps);
    }
    GpsReceiver gps;
    sim::ScriptedPeer peer{"decoder"};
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

// The text starts about 20 ms after power-on and then takes its line time; at 9600 too the first
// six characters are in well within the 100 ms a detection probe waits.
class GpsStartup : public ::testing::TestWithParam<double> {};

TEST_P(GpsStartup, FirstCharacterArrivesAfterTheStartUpDelayAndOneFrame) {
    const double baud = GetParam();
    GpsReceiver gps(baud);
    sim::ScriptedPeer peer("decoder");
    peer.SetSettings(sim::Settings(baud));
    auto cable = sim::SerialLine::Straight(peer, gps);
    for (int cycle = 0; cycle < 2; ++cycle) {  // every power-on alike
        SCOPED_TRACE(cycle);
        peer.ClearReceived();
        const SimTime start = Now();
        gps.SetPowered(true);
        for (std::size_t n = 1; n <= 6; ++n) {
            ASSERT_TRUE(peer.WaitForReceived(n, 1s));
            EXPECT_NEAR(NsSince(start), 20'000'000 + CharsNs(n, baud), 1.0 * n) << n;
        }
        EXPECT_EQ(GpsReceiver::kStartupDelay, 20ms);
        const auto bytes = peer.ReceivedBytes();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "$GPTXT");
        gps.SetPowered(false);
        ASSERT_TRUE(gps.WaitIdle(1s));
        sim::SleepFor(100ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, GpsStartup, ::testing::Values(38400.0, 9600.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

TEST_F(GpsOnPeer, SecondIsASimulatedSecondUnlessShortened) {
    EXPECT_EQ(gps.SecondLength(), 1s);
    gps.SetSecondLength(7ms);
    EXPECT_EQ(gps.SecondLength(), 7ms);
    gps.SetSecondLength(0ms);
    EXPECT_EQ(gps.SecondLength(), 1s);
}

TEST_F(GpsOnPeer, PulsesOncePerSimulatedSecondWhilePowered) {
    std::mutex m;
    std::vector<SimTime> riseTimes;
    std::atomic<int> rises{0}, falls{0};
    gps.SetPulseOutput([&](bool level) {
        (level ? rises : falls)++;
        if (!level) return;
        std::lock_guard<std::mutex> lock(m);
        riseTimes.push_back(Now());
    });
    const SimTime start = Now();
    gps.SetPowered(true);
    sim::SleepUntil(start + 4500ms);
    {
        // One pulse at the end of every second from power-on, none before.
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(riseTimes.size(), 4u);
        for (std::size_t i = 0; i < riseTimes.size(); ++i) EXPECT_EQ(riseTimes[i] - start, (i + 1) * 1s) << i;
    }
    EXPECT_EQ(gps.Pulses(), 4u);
    // Each second's fixes go out right behind its pulse: by 4.5 s the text and four pairs.
    EXPECT_EQ(gps.FixSeconds(), 4u);
    ASSERT_TRUE(gps.WaitIdle(1s));
    EXPECT_EQ(SplitSentences(peer.ReceivedBytes()).size(), 9u);

    // A shortened second applies from now on.
    gps.SetSecondLength(10ms);
    const SimTime shortened = Now();
    sim::SleepUntil(shortened + 35ms);
    EXPECT_EQ(gps.Pulses(), 7u);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(riseTimes.size(), 7u);
        EXPECT_EQ(riseTimes[4] - shortened, 10ms);
        EXPECT_EQ(riseTimes[6] - shortened, 30ms);
    }
    gps.SetPowered(false);
    const auto pulses = gps.Pulses();
    ASSERT_TRUE(WaitUntil([&] { return rises.load() == static_cast<int>(pulses) && falls.load() == rises.load(); }));
    // Unpowered: a manual tick gives neither pulse nor fix.
    gps.TickSecond();
    EXPECT_EQ(gps.Pulses(), pulses);
}

TEST_F(GpsOnPeer, ManualCadenceSendsOneSecondPerTick) {
    gps.SetAutoCadence(false);
    int rises = 0;
    gps.SetPulseOutput([&](bool level) { rises += level ? 1 : 0; });
    gps.SetPowered(true);
    ASSERT_TRUE(WaitUntil([&] { return gps.TextSentences() == 1; }));
    sim::SleepFor(5s);
    EXPECT_EQ(gps.Pulses(), 0u) << "no second passes on its own";
    for (int i = 0; i < 3; ++i) gps.TickSecond();
    EXPECT_EQ(rises, 3);
    EXPECT_EQ(gps.Pulses(), 3u);
    EXPECT_EQ(gps.FixSeconds(), 3u);
    ASSERT_TRUE(gps.WaitIdle(2s));
    const auto sentences = SplitSentences(peer.ReceivedBytes());
    ASSERT_EQ(sentences.size(), 7u);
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
    GpsReceiver gps(c.gps);
    auto uart = sim::UartModel::MakeBoardUart("gps-uart", -1);
    auto cable = sim::SerialLine::Straight(*uart, gps);
    // What the detection probe programs: divisor, 8N1, FIFOs reset and on, unit on.
    const unsigned divisor = static_cast<unsigned>(921600 / c.uart);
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
    // A present receiver beside them shows that the time passed.
    GpsReceiver present, silent, absent;
    silent.SetPresence(GpsReceiver::Presence::Silent);
    absent.SetPresence(GpsReceiver::Presence::Absent);
    sim::ScriptedPeer p1("p1"), p2("p2"), p3("p3");
    for (auto* p : {&p1, &p2, &p3}) p->SetSettings(sim::Settings(38400));
    auto c1 = sim::SerialLine::Straight(p1, present);
    auto c2 = sim::SerialLine::Straight(p2, silent);
    auto c3 = sim::SerialLine::Straight(p3, absent);
    const SimTime start = Now();
    for (auto* g : {&present, &silent, &absent}) g->SetPowered(true);
    sim::SleepUntil(start + 3500ms);
    EXPECT_EQ(present.Pulses(), 3u);
    EXPECT_EQ(silent.Pulses(), 3u);
    EXPECT_GE(p1.ReceivedBytes().size(), 50u);
    EXPECT_TRUE(p2.ReceivedBytes().empty());
    EXPECT_TRUE(p3.ReceivedBytes().empty());
    EXPECT_EQ(silent.SentencesSent(), 0u);
    EXPECT_EQ(absent.SentencesSent(), 0u);
    EXPECT_EQ(absent.Pulses(), 0u);
    EXPECT_EQ(silent.CharactersSent(), 0u);
    // Made present again, the silent one talks from its next second (at 4 s), not before.
    silent.SetPresence(GpsReceiver::Presence::Present);
    sim::SleepUntil(start + 3999ms);
    EXPECT_TRUE(p2.ReceivedBytes().empty());
    ASSERT_TRUE(p2.WaitForReceived(1, 1s));
    EXPECT_NEAR(NsSince(start), 4e9 + CharsNs(1, 38400), 1.0);
    ASSERT_TRUE(WaitUntil([&] { return !SplitSentences(p2.ReceivedBytes()).empty(); }));
    const std::string first = SplitSentences(p2.ReceivedBytes()).at(0);
    EXPECT_EQ(first.rfind("$GPGGA,", 0), 0u) << first;
    EXPECT_TRUE(ValidNmea(first));
}

TEST(GpsPower, PowerOffStopsOutputMidSentence) {
    GpsReceiver gps(9600);  // at 9600 the text takes about 45 ms
    sim::ScriptedPeer peer("p");
    peer.SetSettings(sim::Settings(9600));
    auto cable = sim::SerialLine::Straight(peer, gps);
    gps.SetPowered(true);
    ASSERT_TRUE(peer.WaitForReceived(3, 2s));
    gps.SetPowered(false);                   // while the fourth character is on the line
    ASSERT_TRUE(gps.WaitIdle(2s));
    sim::SleepFor(2s);
    const auto bytes = peer.ReceivedBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "$GP");  // the rest of the text is lost
    EXPECT_EQ(gps.CharactersSent(), 3u);
    EXPECT_FALSE(gps.Powered());
    EXPECT_EQ(gps.Pulses(), 0u) << "no second completed while powered";
}

}  // namespace
