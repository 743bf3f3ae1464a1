#include "bench/soak/stream_check.h"

#include <algorithm>
#include <cstring>

namespace soak {

namespace {

bool Matches(std::span<const std::uint8_t> sent, std::size_t s, std::span<const std::uint8_t> got, std::size_t g,
             std::size_t length) {
    return s + length <= sent.size() && g + length <= got.size() &&
           std::memcmp(sent.data() + s, got.data() + g, length) == 0;
}

std::string Where(const char* what, std::size_t s, std::size_t g) {
    return std::string(what) + " at sent offset " + std::to_string(s) + ", received offset " + std::to_string(g);
}

}  // namespace

StreamVerdict CheckStream(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> got,
                          const Allowance& allowance) {
    StreamVerdict verdict;
    std::size_t s = 0, g = 0;
    auto addGap = [&](std::size_t from, std::size_t to, std::size_t stray) {
        verdict.gaps.push_back({from, to, stray});
        verdict.lost += to - from;
        verdict.stray += stray;
    };
    while (g < got.size()) {
        if (s < sent.size() && sent[s] == got[g]) {
            ++s, ++g;
            continue;
        }
        // A gap: the smallest run of lost bytes (then the fewest stray characters) after which
        // the stream goes on intact.
        if (verdict.gaps.size() == allowance.gaps) {
            verdict.why = Where(verdict.gaps.empty() ? "a byte lost or changed" : "one gap too many", s, g);
            return verdict;
        }
        const std::size_t maxSkip = std::min(allowance.gapBytes, sent.size() - s);
        bool found = false;
        for (std::size_t skip = 0; skip <= maxSkip && !found; ++skip) {
            for (std::size_t stray = 0; stray <= allowance.strayPerGap && g + stray <= got.size(); ++stray) {
                const std::size_t rest = got.size() - (g + stray);
                if (rest == 0) {
                    // Only stray characters left: the rest of what was sent is the gap (below).
                    if (skip == 0) {
                        verdict.stray += stray;
                        g = got.size();
                        found = true;
                        break;
                    }
                    continue;
                }
                if (skip == 0 && stray == 0) continue;  // that is where it differed
                if (Matches(sent, s + skip, got, g + stray, std::min(kResync, rest))) {
                    addGap(s, s + skip, stray);
                    s += skip;
                    g += stray;
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            verdict.why = Where("no resynchronisation after a gap", s, g);
            return verdict;
        }
        if (g == got.size()) break;
    }
    if (s < sent.size()) {
        // The end never came.
        if (verdict.gaps.size() == allowance.gaps ||
            (allowance.gapBytes != SIZE_MAX && sent.size() - s > allowance.gapBytes)) {
            verdict.why = "the last " + std::to_string(sent.size() - s) + " of " + std::to_string(sent.size()) +
                          " bytes did not arrive";
            return verdict;
        }
        addGap(s, sent.size(), 0);
    }
    for (const Gap& gap : verdict.gaps) {
        if (gap.sentTo > allowance.mustArriveFrom && gap.sentTo > gap.sentFrom) {
            verdict.why = "bytes " + std::to_string(gap.sentFrom) + ".." + std::to_string(gap.sentTo) +
                          " lost, but everything from " + std::to_string(allowance.mustArriveFrom) +
                          " on was written after the last purge or power cut";
            return verdict;
        }
    }
    verdict.ok = true;
    return verdict;
}

}  // namespace soak
