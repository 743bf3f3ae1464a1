// Compares what arrived on a line with what was written to it, allowing only the losses that the
// events of the transfer explain: a purge drops a run of bytes of any length, a power cut drops
// what sat in the FIFOs and on the wire (a short run) and may leave a stray character or two;
// nothing else may be lost, changed, repeated or reordered, and everything written after the last
// such event must arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace soak {

struct Allowance {
    std::size_t gaps = 0;             // runs of sent bytes that may be missing
    std::size_t gapBytes = 0;         // the longest run each of them may be (SIZE_MAX: any)
    std::size_t strayPerGap = 0;      // foreign characters that may come with each gap
    std::size_t mustArriveFrom = SIZE_MAX;  // every byte from this offset of `sent` on arrives
};

struct Gap {
    std::size_t sentFrom = 0;  // sent[sentFrom, sentTo) did not arrive
    std::size_t sentTo = 0;
    std::size_t stray = 0;     // foreign characters found in its place
    std::size_t gotAt = 0;     // where in what arrived it is (its stray characters start there)
};

struct StreamVerdict {
    bool ok = false;
    std::vector<Gap> gaps;
    std::size_t lost = 0;    // sent bytes missing in all
    std::size_t stray = 0;   // foreign characters in all
    std::string why;         // what broke the rule, when !ok
};

// Bytes are compared exactly (the caller masks them to the data bits first). A gap ends where
// kResync bytes in a row match again (fewer at the very end of `got`, or before another allowed
// gap).
inline constexpr std::size_t kResync = 8;
StreamVerdict CheckStream(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> got,
                          const Allowance& allowance);

}  // namespace soak
