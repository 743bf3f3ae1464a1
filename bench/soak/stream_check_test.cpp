// The soak's byte check: what it lets pass and what it must catch.
#include "bench/soak/stream_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {
namespace {

// The fixed seed and the modulo 2^32 wrap of the unsigned arithmetic give the same bytes on each
// run, and a shorter stream is a prefix of a longer one, so the offsets used in the cases stay
// meaningful.
std::vector<std::uint8_t> Stream(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    return bytes;
}

// Drops the half-open run [from, to) of the vector it is handed. When calls are nested, the inner
// one removes the later run, so the outer offsets still count in the sent stream.
std::vector<std::uint8_t> Erase(std::vector<std::uint8_t> v, std::size_t from, std::size_t to) {
    v.erase(v.begin() + from, v.begin() + to);
    return v;
}

std::vector<std::uint8_t> Insert(std::vector<std::uint8_t> v, std::size_t at, std::uint8_t byte) {
    v.insert(v.begin() + at, byte);
    return v;
}

// `lost` is compared only when the case is meant to pass; a failing case carries 0 there because
// CheckStream returns before adding up the gaps.
struct Case {
    const char* name;
    std::vector<std::uint8_t> got;
    Allowance allowance;
    bool ok;
    std::size_t lost;
};

TEST(StreamCheck, LetsPassOnlyWhatTheAllowanceExplains) {
    const auto sent = Stream(2000);
    auto changed = sent;
    // Flipping a bit with XOR changes the byte whatever its value, so the case cannot turn into an
    // intact stream.
    changed[700] ^= 0x01;
    auto swapped = sent;
    std::swap(swapped[300], swapped[301]);
    auto repeated = sent;
    repeated.insert(repeated.begin() + 900, repeated.begin() + 880, repeated.begin() + 900);
    const Allowance strict{};
    // One gap of at most 136 bytes, with up to two strays: losing 1000..1064 (64 bytes) fits,
    // losing 1000..1200 (200) does not. SIZE_MAX as the last field switches the must-arrive rule
    // off, since no gap can end beyond it.
    const Allowance onePowerCut{1, 136, 2, SIZE_MAX};
    const Allowance onePurge{1, SIZE_MAX, 0, SIZE_MAX};
    // For the run 1500..1510, a must-arrive offset of 1510 accepts a gap ending exactly there,
    // while 1505 leaves five required bytes inside it. In the case of two close events, only the
    // five bytes 1015..1019 survive between the gaps, fewer than kResync, so the search needs its
    // second pass; the loss is 15 + 10 = 25.
    const std::vector<Case> cases = {
        {"intact, strict", sent, strict, true, 0},
        {"intact, with an allowance", sent, onePowerCut, true, 0},
        {"one byte changed, strict", changed, strict, false, 0},
        {"two bytes swapped, strict", swapped, strict, false, 0},
        {"a run repeated, strict", repeated, strict, false, 0},
        {"one byte lost, strict", Erase(sent, 500, 501), strict, false, 0},
        {"a FIFO's worth lost at a power cut", Erase(sent, 1000, 1064), onePowerCut, true, 64},
        {"more than a power cut can take", Erase(sent, 1000, 1200), onePowerCut, false, 0},
        {"the same run lost to a purge", Erase(sent, 1000, 1200), onePurge, true, 200},
        {"two runs lost, one allowed", Erase(Erase(sent, 1500, 1510), 200, 210), onePowerCut, false, 0},
        {"a stray character with the gap", Insert(Erase(sent, 1000, 1010), 1000, 0x00), onePowerCut, true, 10},
        {"a stray character, none allowed", Insert(Erase(sent, 1000, 1010), 1000, 0x00), onePurge, false, 0},
        {"the end never came", Erase(sent, 1990, 2000), onePowerCut, true, 10},
        {"the end never came, strict", Erase(sent, 1990, 2000), strict, false, 0},
        {"lost after the last cut", Erase(sent, 1500, 1510), Allowance{1, 136, 0, 1505}, false, 0},
        {"lost before the last cut", Erase(sent, 1500, 1510), Allowance{1, 136, 0, 1510}, true, 10},
        {"nothing arrived", {}, onePurge, true, 2000},
        {"nothing arrived, power cut", {}, onePowerCut, false, 0},
        {"a gap at the very start", Erase(sent, 0, 20), onePowerCut, true, 20},
        {"a byte lost in the last few", Erase(sent, 1996, 1997), onePowerCut, true, 1},
        // A power cut and a purge a few bytes apart: two gaps with a short run between them.
        {"two events close together", Erase(Erase(sent, 1020, 1030), 1000, 1015), Allowance{2, SIZE_MAX, 2, SIZE_MAX},
         true, 25},
        {"the same with one event", Erase(Erase(sent, 1020, 1030), 1000, 1015), onePurge, false, 0},
    };
    for (const Case& c : cases) {
        const StreamVerdict v = CheckStream(sent, c.got, c.allowance);
        EXPECT_EQ(v.ok, c.ok) << c.name << ": " << v.why;
        if (c.ok && v.ok) {
            EXPECT_EQ(v.lost, c.lost) << c.name;
        }
        // Tests the verdict, not the expectation, so a case that fails unexpectedly must give a
        // reason too.
        if (!v.ok) {
            EXPECT_FALSE(v.why.empty()) << c.name;
        }
    }
}

// Equal byte values next to a gap make more than one alignment: the check must find the one the
// allowance explains, not stop at the first resynchronisation.
TEST(StreamCheck, RepeatedBytesAtAGapDoNotHideTheRightAlignment) {
    using Bytes = std::vector<std::uint8_t>;
    const Allowance onePurge{1, SIZE_MAX, 0, SIZE_MAX};
    struct Ambiguous {
        const char* name;
        Bytes sent, got;
        Allowance allowance;
        std::size_t lost;
    };
    // Erasing 10..23 leaves one byte after the gap, equal to both sent[22] and sent[23]. Resuming
    // at 22 leaves the last sent byte unexplained with no gap left, so the search must take that
    // choice back and resume at 23, losing 13.
    auto shortTail = Stream(24);
    shortTail[22] = shortTail[23];
    auto tail = Stream(40);
    tail[30] = tail[31];  // the first of two equal bytes lost, with the run before it
    // In the last case the search first finds the gap 2..4, which ends past the must-arrive offset
    // 3. As sent[1] equals sent[3], Accept moves it back by one to 1..3, still two bytes long.
    const std::vector<Ambiguous> cases = {
        {"purge takes all but the last of two equal bytes", {0xAE, 0xAD, 0x65, 0x65}, {0x65}, onePurge, 3},
        {"one byte after the gap, equal to the one before it", shortTail, Erase(shortTail, 10, 23), onePurge, 13},
        {"a run after the gap", tail, Erase(tail, 20, 31), onePurge, 11},
        {"everything after the cut arrived", tail, Erase(tail, 20, 31), Allowance{1, SIZE_MAX, 0, 31}, 11},
        // The bytes before the gap repeat the first ones after it: the gap may end where the
        // write after the cut began.
        {"the first byte after the cut equals the last before the gap", {1, 2, 3, 2, 4, 5}, {1, 2, 4, 5},
         Allowance{1, SIZE_MAX, 0, 3}, 2},
    };
    for (const Ambiguous& c : cases) {
        const StreamVerdict v = CheckStream(c.sent, c.got, c.allowance);
        EXPECT_TRUE(v.ok) << c.name << ": " << v.why;
        // No case here allows strays, so the loss has to equal the difference in length: four
        // bytes sent and one received gives 3.
        EXPECT_EQ(v.lost, c.lost) << c.name;
    }
}

TEST(StreamCheck, NamesWhereTheStreamBroke) {
    const auto sent = Stream(100);
    auto got = sent;
    got[42] ^= 0x80;
    const StreamVerdict v = CheckStream(sent, got, Allowance{});
    // Stops here on a wrong pass, because `why` is filled only for a failed verdict.
    ASSERT_FALSE(v.ok);
    EXPECT_NE(v.why.find("sent offset 42"), std::string::npos) << v.why;
}

}  // namespace
}  // namespace soak
