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

// Tries the ways of explaining `got` from a point on, fewest lost bytes first at each gap (then the
// fewest stray characters), and takes back a choice that leads nowhere: repeated byte values can
// make the first resynchronisation a wrong one (two equal bytes, one of them lost).
class Search {
public:
    Search(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> got, const Allowance& allowance)
        : sent_(sent), got_(got), allowance_(allowance) {}

    bool Run(std::size_t s, std::size_t g) {
        while (g < got_.size() && s < sent_.size() && sent_[s] == got_[g]) ++s, ++g;
        if (g == got_.size() && s == sent_.size()) return Accept();
        const bool gapLeft = gaps_.size() < allowance_.gaps;
        if (g == got_.size()) {
            // The end never came: the rest of what was sent is one more gap.
            if (!gapLeft || (allowance_.gapBytes != SIZE_MAX && sent_.size() - s > allowance_.gapBytes)) {
                Note("the last " + std::to_string(sent_.size() - s) + " of " + std::to_string(sent_.size()) +
                     " bytes did not arrive");
                return false;
            }
            return Try(s, sent_.size(), 0, g);
        }
        if (!gapLeft) {
            Note(Where(gaps_.empty() ? "a byte lost or changed" : "one gap too many", s, g));
            return false;
        }
        const std::size_t maxSkip = std::min(allowance_.gapBytes, sent_.size() - s);
        // First where the stream goes on intact for kResync bytes; then, with another gap still
        // allowed (two events close together), where it goes on for fewer and the rest works out.
        const bool shortRunsToo = gaps_.size() + 1 < allowance_.gaps;
        for (int pass = 0; pass < (shortRunsToo ? 2 : 1); ++pass) {
            for (std::size_t skip = 0; skip <= maxSkip; ++skip) {
                for (std::size_t stray = 0; stray <= allowance_.strayPerGap && g + stray <= got_.size(); ++stray) {
                    if (skip == 0 && stray == 0) continue;  // that is where it differed
                    if (++steps_ > kMaxSteps) {
                        exhausted_ = true;
                        return false;
                    }
                    const std::size_t rest = got_.size() - (g + stray);
                    // Only stray characters left: the gap runs to the end of what was sent.
                    if (rest == 0) {
                        if (pass == 0 && sent_.size() - s <= maxSkip && Try(s, sent_.size(), stray, got_.size())) {
                            return true;
                        }
                        continue;
                    }
                    const std::size_t full = std::min(kResync, rest);
                    const bool resync = pass == 0 ? Matches(sent_, s + skip, got_, g + stray, full)
                                                  : Matches(sent_, s + skip, got_, g + stray, 1) &&
                                                        !Matches(sent_, s + skip, got_, g + stray, full);
                    if (resync && Try(s, s + skip, stray, g + stray)) return true;
                    if (exhausted_) return false;
                }
            }
        }
        Note(Where("no resynchronisation after a gap", s, g));
        return false;
    }

    const std::vector<Gap>& Gaps() const { return gaps_; }
    std::string Why() const {
        return exhausted_ ? "gave up: too many ways to explain the gaps (first failure: " + why_ + ")" : why_;
    }

private:
    // Bounds the work on a stream that no choice of gaps explains.
    static constexpr std::size_t kMaxSteps = 50'000'000;

    bool Try(std::size_t from, std::size_t to, std::size_t stray, std::size_t g) {
        gaps_.push_back({from, to, stray, g - stray});
        if (Run(to, g)) return true;
        gaps_.pop_back();
        return false;
    }

    // Everything written after the last purge or power cut arrived. A gap whose last bytes equal
    // the ones just before it explains the stream as well when moved back over them (the bytes
    // that arrived were the later copies): it is moved back as far as that rule needs.
    bool Accept() {
        std::size_t previousEnd = 0;
        for (Gap& gap : gaps_) {
            if (gap.sentTo > allowance_.mustArriveFrom && gap.sentTo > gap.sentFrom && gap.stray == 0) {
                const std::size_t back = gap.sentTo - allowance_.mustArriveFrom;
                bool same = gap.sentFrom >= previousEnd + back;
                for (std::size_t j = 1; same && j <= back; ++j) same = sent_[gap.sentFrom - j] == sent_[gap.sentTo - j];
                if (same) {
                    gap.sentFrom -= back;
                    gap.sentTo -= back;
                }
            }
            previousEnd = gap.sentTo;
        }
        for (const Gap& gap : gaps_) {
            if (gap.sentTo > allowance_.mustArriveFrom && gap.sentTo > gap.sentFrom) {
                Note("bytes " + std::to_string(gap.sentFrom) + ".." + std::to_string(gap.sentTo) +
                     " lost, but everything from " + std::to_string(allowance_.mustArriveFrom) +
                     " on was written after the last purge or power cut");
                return false;
            }
        }
        return true;
    }

    // The first way that failed says why, if none works.
    void Note(std::string why) {
        if (why_.empty()) why_ = std::move(why);
    }

    std::span<const std::uint8_t> sent_, got_;
    const Allowance& allowance_;
    std::vector<Gap> gaps_;
    std::string why_;
    std::size_t steps_ = 0;
    bool exhausted_ = false;
};

}  // namespace

StreamVerdict CheckStream(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> got,
                          const Allowance& allowance) {
    StreamVerdict verdict;
    Search search(sent, got, allowance);
    if (!search.Run(0, 0)) {
        verdict.why = search.Why();
        return verdict;
    }
    verdict.gaps = search.Gaps();
    for (const Gap& gap : verdict.gaps) {
        verdict.lost += gap.sentTo - gap.sentFrom;
        verdict.stray += gap.stray;
    }
    verdict.ok = true;
    return verdict;
}

}  // namespace soak
