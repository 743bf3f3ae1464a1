/*
 * Exercises two connected serial ports with random transfers and disturbances, and checks that
 * everything sent arrives except where a purge or power cut explains a loss. One controller thread
 * picks the steps, so line settings and openings change between rounds, not during one. Round
 * gives each direction a writer and a reader thread, may cut in while they run, joins them, and
 * passes the sent and received bytes to CheckStream with the losses allowed. Suspends can come at
 * any moment, so counters noted before a step are compared with those after it to tell an excused
 * loss from a failure.
 */
#include "bench/soak/pair.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/soak/stream_check.h"
#include "sim/uart_trace.h"

namespace soak {

namespace {

// Read: back after 5 ms without a byte once some came, or after 200 ms. Write: no time-out (a
// write that never ends is a hang the progress check reports).
constexpr COMMTIMEOUTS kTimeouts = {5, 0, 200, 0, 0};

// A UART as it stands (registers, FIFO, line) and its register accesses and line changes from
// `from` to `to` (simulated seconds).
std::string DescribeUart(const sim::UartModel& uart, double from, double to) {
    const sim::UartState st = uart.State();
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s: IER %02x IIR %02x LCR %02x MCR %02x LSR %02x MSR %02x, %zu in the receive FIFO, "
                  "interrupt %s, %s; from %.6f s:",
                  uart.Name().c_str(), st.ier, st.iir, st.lcr, st.mcr, st.lsr, st.msr, st.rxFifo.size(),
                  st.irqAsserted ? "asserted" : "released", st.powered ? "powered" : "unpowered", from);
    std::string out = text;
    for (const sim::UartTraceRecord& r : uart.TraceRing()) {
        const double when = std::chrono::duration<double>(r.when.time_since_epoch()).count();
        if (when < from || when > to) continue;
        std::snprintf(text, sizeof text, "\n  %.6f %s", when, sim::FormatTraceRecord(uart.Name(), r).c_str());
        out += text;
    }
    return out;
}

// Bytes [from, to) of `v` (as far as it goes) in hex, each after `separator`.
std::string HexBytes(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to, const char* separator = " ") {
    std::string text;
    char hex[8];
    // The end is clamped to the vector, so callers may ask for bytes past it, as the diagnostics
    // in Round do; a start past the end gives an empty text.
    for (std::size_t k = from; k < std::min(v.size(), to); ++k) {
        std::snprintf(hex, sizeof hex, "%s%02x", separator, v[k]);
        text += hex;
    }
    return text;
}

// Prints in decimal. SIZE_MAX is the allowance for a gap of unlimited length and reads "any".
std::string Hex(std::size_t value) { return value == SIZE_MAX ? std::string("any") : std::to_string(value); }

}  // namespace

// One direction of one round. The threads keep plain pointers to it, so Round holds each on the
// heap and joins the threads before letting go. While they run, `calls` and `shortWrites` belong
// to the writer and `got` and `reads` to the reader; `data` no longer changes.
struct Pair::Flow {
    AppPort* from = nullptr;
    AppPort* to = nullptr;
    std::string name;
    // The running total of the direction in Pair, which goes on across rounds.
    std::atomic<std::uint64_t>* arrived = nullptr;
    std::vector<std::uint8_t> data;  // masked to the data bits: what can arrive
    std::vector<std::uint8_t> got;
    std::vector<std::pair<std::size_t, double>> reads;  // received offset after each read, and when
    // The state just before one WriteFile. Round later looks for the first write that no suspend
    // or purge came after, since everything from its offset on must have arrived.
    struct Call {
        std::size_t offset;
        std::uint64_t suspendsStarted, suspendsEnded, purgesEnded;
    };
    std::vector<Call> calls;
    std::size_t shortWrites = 0;
    // Simulated time of the purge, or 0 if this flow was not the one cut.
    double purgeAt = 0;
    std::atomic<bool> writerDone{false}, readerDone{false};

    // Guards `purging`. The writer waits on `purgeOver` between writes, so it starts none while a
    // purge is going on.
    std::mutex mutex;
    sim::ClockCondition purgeOver;
    bool purging = false;  // (mutex)
    std::atomic<std::uint64_t> purgesEnded{0};
    // Purges of either end, now and at the start of the round.
    std::uint64_t Purges() const { return from->Purges().load() + to->Purges().load(); }
    std::uint64_t purgesAtStart = 0;

    // At the start of the round.
    std::uint64_t suspendsEndedAtStart = 0;
    // The port counters run on from round to round, so the checks work on differences from these.
    std::uint64_t rxcharAtStart = 0, txemptyAtStart = 0, errorsAtStart = 0, breaksAtStart = 0, overrunsAtStart = 0;
};

Pair::Pair(const PairConfig& config, System& system, sim::Handheld& handheld, std::uint64_t seed)
    : config_(config),
      name_("COM" + std::to_string(config.comA) + "<>COM" + std::to_string(config.comB)),
      system_(system),
      handheld_(handheld),
      rng_(seed),
      a_(std::make_unique<AppPort>(config.comA)),
      b_(std::make_unique<AppPort>(config.comB)) {}

// Waits for the controller, which goes on until stop_ is set or its first opening fails.
Pair::~Pair() { Join(); }

void Pair::Start() {
    // Stamped before the thread starts, so a progress check has a valid time to measure from.
    Progress();
    controller_ = sim::Thread(name_ + " controller", [this] { Run(); });
}

void Pair::Join() {
    if (controller_.joinable()) controller_.join();
}

std::string Pair::Doing() const { return doing_.load(); }

void Pair::Progress() { lastProgress_ = Clock::now().time_since_epoch().count(); }

// Draws one set for both ends to share: seven times in ten 8 data bits, half the time no parity,
// three times in four one stop bit. config_.bauds must not be empty.
LineSettings Pair::RandomSettings() {
    LineSettings s;
    s.baud = config_.bauds[rng_.Below(config_.bauds.size())];
    s.bits = rng_.Below(10) < 7 ? 8 : 7;
    s.parity = rng_.Below(2) ? NOPARITY : static_cast<BYTE>(rng_.Between(ODDPARITY, SPACEPARITY));
    s.stop = rng_.Below(4) ? ONESTOPBIT : TWOSTOPBITS;
    return s;
}

void Pair::Run() {
    settings_ = RandomSettings();
    {
        AppCall call(system_);
        if (!a_->Open(settings_, true, kTimeouts, AppPort::kWatchedEvents) ||
            !b_->Open(settings_, true, kTimeouts, AppPort::kWatchedEvents)) {
            return;
        }
    }
    while (!stop_.load()) {
        // The limits below are cumulative: 45 of 100 picks transfer both ways, the next 15 one
        // way, and so on. A pick of 62 lands in 60 to 67 and purges the sender.
        const std::uint64_t pick = rng_.Below(100);
        if (pick < 45) {
            SetDoing("transfer both ways");
            Round(true, true, Cut::None);
        } else if (pick < 60) {
            SetDoing("transfer one way");
            const bool ab = rng_.Below(2);
            Round(ab, !ab, Cut::None);
        } else if (pick < 68) {
            SetDoing("transfer cut by a purge of the sender");
            // The first argument stays true because Round cuts its first flow, which is then the
            // one from a_ to b_; the other direction is optional.
            Round(true, rng_.Below(2), Cut::PurgeSender);
        } else if (pick < 76) {
            SetDoing("transfer cut by a purge of the receiver");
            Round(true, rng_.Below(2), Cut::PurgeReceiver);
        } else if (pick < 84) {
            SetDoing("transfer while the same settings are set again");
            Round(true, true, Cut::SameSettings);
        } else if (pick < 92) {
            SetDoing("changing the line settings");
            ChangeSettings();
        } else if (pick < 96) {
            SetDoing("closing and re-opening");
            Reopen();
        } else {
            SetDoing("pausing");
            sim::SleepFor(std::chrono::milliseconds(rng_.Below(500)), "soak pause");
        }
        ++rounds_;
        // The readers report progress as bytes arrive; this covers the steps that transfer
        // nothing.
        Progress();
    }
    SetDoing("closing");
    AppCall call(system_);
    a_->Close();
    b_->Close();
    SetDoing("done");
}

// Gives both ends the same new settings while no transfer runs, then checks that the change itself
// put nothing into either receiver. The suspend count is noted first, so that a power cut during
// the change is recognised.
void Pair::ChangeSettings() {
    const std::uint64_t suspendsBefore = system_.SuspendsStarted();
    const LineSettings next = RandomSettings();
    {
        AppCall call(system_);
        if (!a_->Apply(next, true) || !b_->Apply(next, true)) {
            Fail(name_ + ": SetCommState(" + next.Text() + ") failed, error " + std::to_string(GetLastError()));
        }
    }
    settings_ = next;
    ++Totals().settingsChanges;
    CheckQuietAfterChange("a change of the line settings", suspendsBefore);
}

void Pair::Reopen() {
    const std::uint64_t suspendsBefore = system_.SuspendsStarted();
    {
        AppCall call(system_);
        a_->Close();
        b_->Close();
        if (!a_->Open(settings_, true, kTimeouts, AppPort::kWatchedEvents) ||
            !b_->Open(settings_, true, kTimeouts, AppPort::kWatchedEvents)) {
            // Without open ports no further round is possible, so the controller's loop is told to
            // end.
            stop_ = true;
            return;
        }
    }
    ++Totals().reopens;
    CheckQuietAfterChange("a close and re-open", suspendsBefore);
}

// Nothing is sent while settings change or ports open: neither end may receive anything.
void Pair::CheckQuietAfterChange(const char* what, std::uint64_t suspendsBefore) {
    // Gives a stray character time to arrive before looking. 32 characters of 8N1 last 2.8 ms at
    // 115200 baud, where the 5 ms win, but 33 ms at 9600.
    sim::SleepFor(std::max<Clock::duration>(std::chrono::milliseconds(5), 32 * settings_.CharacterTime()),
                  "settling");
    AppCall call(system_);
    const bool powerCut = system_.SuspendsStarted() != suspendsBefore;
    for (AppPort* port : {a_.get(), b_.get()}) {
        DWORD errors = 0;
        COMSTAT status = {};
        // Reading the errors also clears them, so what is found here is not blamed on the next
        // round.
        ClearCommError(port->Handle(), &errors, &status);
        if (errors == 0 && status.cbInQue == 0) continue;
        if (!powerCut) {
            char text[160];
            std::snprintf(text, sizeof text, "%s: after %s (%s) %s holds %u bytes, errors 0x%x", name_.c_str(), what,
                          settings_.Text().c_str(), port->Name().c_str(), status.cbInQue, errors);
            Fail(text);
        }
        // Done even when a power cut excuses the bytes: the next round must start with an empty
        // receiver.
        PurgeComm(port->Handle(), PURGE_RXCLEAR);
    }
}

// Runs one transfer in one or both directions and judges it. The order matters: counters are noted
// before a thread starts, the cut comes while the threads run, and the received data is examined
// only after all are joined and the line has had time to settle.
void Pair::Round(bool ab, bool ba, Cut cut) {
    const std::uint64_t seq = ++roundSeq_;
    const double rate = settings_.BytesPerSecond();
    std::vector<std::unique_ptr<Flow>> flows;
    auto addFlow = [&](AppPort* from, AppPort* to, std::atomic<std::uint64_t>* arrived) {
        auto flow = std::make_unique<Flow>();
        flow->from = from;
        flow->to = to;
        flow->name = from->Name() + "->" + to->Name();
        flow->arrived = arrived;
        // Mostly up to 2.5 s of line time; sometimes a handful of bytes.
        const double seconds = rng_.Below(5) == 0 ? 0.0 : 0.01 + 2.5 * rng_.Uniform();
        // The larger of the two wins, so the size is never 0. At 11520 bytes/s the usual range is
        // about 115 to 28900 bytes; when `seconds` is 0, the small random number remains.
        const std::size_t size = std::max<std::size_t>(rng_.Between(1, 32), static_cast<std::size_t>(seconds * rate));
        flow->data.resize(size);
        // A separate generator takes a single draw from rng_, so the amount of content does not
        // affect later choices.
        Rng content(rng_.Next());
        // The mask clears bits the line does not carry: with 7 data bits 0xC1 is sent and expected
        // as 0x41.
        for (auto& byte : flow->data) byte = static_cast<std::uint8_t>(content.Next() >> 56) & settings_.Mask();
        flows.push_back(std::move(flow));
    };
    // Added first, so flows.front(), the one a cut aims at, is this direction whenever both run.
    if (ab) addFlow(a_.get(), b_.get(), &bytesAB_);
    if (ba) addFlow(b_.get(), a_.get(), &bytesBA_);

    // Noted before the threads start; an event counted before its baseline was taken would be
    // missing from the checks at the end.
    for (auto& f : flows) {
        f->suspendsEndedAtStart = system_.SuspendsEnded();
        f->purgesAtStart = f->Purges();
        f->rxcharAtStart = f->to->Events().rxchar.load();
        f->errorsAtStart = f->to->Events().errors.load();
        f->breaksAtStart = f->to->Events().breaks.load();
        f->txemptyAtStart = f->from->Events().txempty.load();
        f->overrunsAtStart = handheld_.Uart(f->to->Com()).Counters().overruns;
    }
    // With 8N1 at 115200 baud this is about 517 ms. An empty read lasts 200 ms, so the reader
    // gives up at about the third in a row.
    const auto idleLimit = std::chrono::milliseconds(500) + 200 * settings_.CharacterTime();
    std::vector<sim::Thread> threads;
    for (auto& owned : flows) {
        Flow* f = owned.get();
        // Drawn here, on the controller thread: rng_ is not shared with the writers, which use
        // generators of their own.
        const std::uint64_t writerSeed = rng_.Next();
        threads.emplace_back(f->name + " writer", [this, f, writerSeed] {
            Rng chunks(writerSeed);
            std::size_t offset = 0;
            while (offset < f->data.size()) {
                system_.WaitAwake();
                {
                    std::unique_lock lock(f->mutex);
                    f->purgeOver.Wait(lock, [&] { return !f->purging; }, "purge");
                }
                const std::size_t chunk = std::min<std::size_t>(f->data.size() - offset, chunks.Between(1, 16384));
                // Must be recorded before the write: a suspend or purge during the call then makes
                // these counts differ from the final ones, and the write is not held to arrive
                // intact.
                f->calls.push_back({offset, system_.SuspendsStarted(), system_.SuspendsEnded(), f->Purges()});
                const std::uint64_t purgesBefore = f->purgesEnded.load();
                DWORD written = 0;
                if (!WriteFile(f->from->Handle(), f->data.data() + offset, static_cast<DWORD>(chunk), &written,
                               nullptr)) {
                    Fail(f->name + ": WriteFile failed, error " + std::to_string(GetLastError()));
                    break;
                }
                // Goes on after the bytes the driver took. Those it had taken and a purge then
                // discarded are not sent again, and show up as a gap.
                offset += written;
                if (written < chunk) {
                    ++f->shortWrites;
                    bool purged;
                    {
                        std::unique_lock lock(f->mutex);
                        // The purge may still be under way or already over when the write returns,
                        // so both signs are tested. Writes have no time-out, which leaves a purge
                        // as the one accepted reason for a short count.
                        purged = f->purging || f->purgesEnded.load() != purgesBefore;
                    }
                    if (!purged) {
                        Fail(f->name + ": WriteFile took " + std::to_string(written) + " of " + std::to_string(chunk) +
                             " bytes with no purge");
                    }
                }
            }
            // Set after a failed write too; otherwise the reader would wait forever for bytes that
            // will not come.
            f->writerDone = true;
        });
        threads.emplace_back(f->name + " reader", [this, f, idleLimit] {
            std::vector<std::uint8_t> buffer(4096);
            auto idleSince = Clock::now();
            while (f->got.size() < f->data.size()) {
                DWORD n = 0;
                // Never asks for more than is missing, so surplus bytes stay queued, where the
                // final check finds them.
                const DWORD want = static_cast<DWORD>(std::min(buffer.size(), f->data.size() - f->got.size()));
                if (!ReadFile(f->to->Handle(), buffer.data(), want, &n, nullptr)) {
                    Fail(f->name + ": ReadFile failed, error " + std::to_string(GetLastError()));
                    break;
                }
                if (n != 0) {
                    f->got.insert(f->got.end(), buffer.begin(), buffer.begin() + n);
                    f->reads.emplace_back(f->got.size(), SimSeconds());
                    *f->arrived += n;
                    Progress();
                    idleSince = Clock::now();
                    continue;
                }
                // Bytes lost (a purge, a power cut, a fault) never come: give up once the writer
                // is done and the line has been quiet for a while.
                if (f->writerDone.load() && !system_.Asleep() && Clock::now() - idleSince >= idleLimit) break;
            }
            f->readerDone = true;
        });
    }

    if (cut != Cut::None) {
        Flow* f = flows.front().get();
        const double expected = static_cast<double>(f->data.size()) / rate;
        // A random moment within the time the data needs on the line: 11520 bytes at 11520 bytes/s
        // with a draw of 0.25 are cut after 0.25 s. If the reader finishes sooner, there is
        // nothing to cut and the round counts as undisturbed.
        const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * expected * rng_.Uniform()));
        const bool finished = sim::PollUntil([&] { return f->readerDone.load(); }, delay);
        if (!finished) {
            AppCall call(system_);
            if (cut == Cut::SameSettings) {
                // Setting the same values again must not disturb the transfer. It adds nothing to
                // the allowance below, so a single lost byte fails the round.
                if (!a_->Apply(settings_, true) || !b_->Apply(settings_, true)) {
                    Fail(name_ + ": SetCommState(" + settings_.Text() + ") again failed during a transfer");
                }
                ++Totals().liveSettingsChanges;
            } else {
                {
                    // Raised before PurgeComm, so that a write cut short by it already finds the
                    // explanation.
                    std::lock_guard lock(f->mutex);
                    f->purging = true;
                }
                const bool sender = cut == Cut::PurgeSender;
                AppPort* port = sender ? f->from : f->to;
                f->purgeAt = SimSeconds();
                PurgeComm(port->Handle(), sender ? PURGE_TXABORT | PURGE_TXCLEAR : PURGE_RXABORT | PURGE_RXCLEAR);
                // Counted while `purging` still holds the writer back. Every write that starts
                // after the purge therefore records the new count and can be required to arrive.
                ++port->Purges();
                {
                    // Changed under the mutex, so a writer about to wait cannot miss the
                    // notification.
                    std::lock_guard lock(f->mutex);
                    f->purging = false;
                    ++f->purgesEnded;
                    f->purgeOver.NotifyAll();
                }
                ++Totals().purges;
            }
        }
    }
    for (auto& t : threads) t.join();

    // The checks.
    const std::uint64_t suspendsStartedNow = system_.SuspendsStarted();
    const std::uint64_t suspendsEndedNow = system_.SuspendsEnded();
    // Lets surplus characters reach the receiver before the queue is examined: at least 2 ms, or
    // 16 characters, which is 16.7 ms for 8N1 at 9600 baud.
    sim::SleepFor(std::max<Clock::duration>(std::chrono::milliseconds(2), 16 * settings_.CharacterTime()), "settling");
    AppCall call(system_);
    for (auto& owned : flows) {
        Flow& f = *owned;
        // Suspends started by now minus those ended at the start, so one already under way when
        // the round began counts too: with 3 started and 2 ended at the start and no more since,
        // the result is 1.
        const std::uint64_t powerCuts = suspendsStartedNow - f.suspendsEndedAtStart;
        const std::uint64_t purgesNow = f.Purges();
        // Counts purges at both ports, so in a round both ways the opposite flow gets the
        // allowance as well.
        const std::uint64_t purges = purgesNow - f.purgesAtStart;
        const bool disturbed = powerCuts != 0;
        Allowance allowance;
        allowance.gaps = powerCuts + purges;
        // A purge may discard any amount of queued data. A power cut alone may cost two FIFOs and
        // 8 bytes more: 40 for a FIFO of 16.
        allowance.gapBytes = purges ? SIZE_MAX : 2 * config_.fifoBytes + 8;
        allowance.strayPerGap = powerCuts ? 2 : 0;
        // Starts at the end of the data, where nothing is required to arrive. The search then
        // moves it to the first write recorded with the final counts and no suspend open. With
        // writes at 0, 9000 and 20000 and a purge during the second, bytes from 20000 on must be
        // intact; in an undisturbed round it is 0.
        allowance.mustArriveFrom = f.data.size();
        for (const auto& c : f.calls) {
            if (c.suspendsStarted == suspendsStartedNow && c.suspendsEnded == suspendsEndedNow &&
                c.suspendsStarted == c.suspendsEnded && c.purgesEnded == purgesNow) {
                allowance.mustArriveFrom = c.offset;
                break;
            }
        }
        const StreamVerdict verdict = CheckStream(f.data, f.got, allowance);
        auto describe = [&](const std::string& what) {
            char text[400];
            std::snprintf(text, sizeof text,
                          "%s round %llu (%s, %zu bytes, %llu power cuts, %llu purges, gaps of %s bytes allowed, "
                          "intact from %zu): %s",
                          f.name.c_str(), static_cast<unsigned long long>(seq), settings_.Text().c_str(), f.data.size(),
                          static_cast<unsigned long long>(powerCuts), static_cast<unsigned long long>(purges),
                          Hex(allowance.gapBytes).c_str(), allowance.mustArriveFrom, what.c_str());
            return std::string(text);
        };
        if (!verdict.ok) {
            std::string gaps;
            for (const Gap& gap : verdict.gaps) {
                gaps += " [" + std::to_string(gap.sentFrom) + ", " + std::to_string(gap.sentTo) + ") +" +
                        std::to_string(gap.stray);
            }
            const auto c = handheld_.Uart(f.to->Com()).Counters();
            if (config_.traceTail != 0) {
                // Both ends around the cut (or the end of the round when nothing cut it).
                double from = SimSeconds() - 0.01, to = SimSeconds();
                // Both tests are needed: the opposite flow counts the purge too but has no purgeAt
                // of its own.
                if (purges && f.purgeAt != 0) {
                    from = f.purgeAt - 0.003, to = f.purgeAt + 0.02;
                } else if (powerCuts) {
                    // If the last suspend has no resume yet, the last resume lies before it; max
                    // keeps the window from ending before it begins.
                    from = system_.LastSuspendAt() - 0.003, to = std::max(from, system_.LastResumeAt()) + 0.03;
                }
                // Where a run of what arrived was sent in this round, if anywhere.
                auto foundIn = [&](const char* label, std::size_t at, std::size_t length) {
                    // Needs at + length to lie within f.got. Looking in every flow also shows
                    // bytes that turned up in the wrong direction.
                    std::string text;
                    for (auto& other : flows) {
                        auto it = std::search(other->data.begin(), other->data.end(), f.got.begin() + at,
                                              f.got.begin() + at + length);
                        text += std::string("; ") + label + " " + other->name + " at " +
                                (it == other->data.end() ? std::string("-") : std::to_string(it - other->data.begin()));
                    }
                    return text;
                };
                std::string calls;
                for (const auto& call : f.calls) calls += " " + std::to_string(call.offset);
                // Where the two first differ, and the bytes around it on both sides.
                std::size_t i = 0;
                while (i < f.got.size() && i < f.data.size() && f.got[i] == f.data[i]) ++i;
                // Up to eight bytes that still agree come first: for a difference at 100, bytes 92
                // to 139 of each side are shown.
                const std::size_t before = i >= 8 ? i - 8 : 0;
                std::string around = "first difference at " + std::to_string(i) + "; sent:" +
                                     HexBytes(f.data, before, i + 40) + "; arrived:" + HexBytes(f.got, before, i + 40);
                if (i + 8 <= f.got.size()) around += foundIn("found in", i, 8);
                // The gaps a looser allowance would find.
                Allowance looser = allowance;
                looser.gaps += 4;
                looser.strayPerGap += 2;
                looser.gapBytes = SIZE_MAX;
                looser.mustArriveFrom = SIZE_MAX;
                const StreamVerdict loose = CheckStream(f.data, f.got, looser);
                around += loose.ok ? "; with a looser allowance, gaps:" : "; not even with a looser allowance";
                for (const Gap& gap : loose.gaps) {
                    const std::size_t strayEnd = gap.gotAt + gap.stray;
                    // Bars mark the gap: for the sent data, the bytes before and after it; for the
                    // received data, the bytes before it, the strays and the bytes after them.
                    around += "\n   [" + std::to_string(gap.sentFrom) + ", " + std::to_string(gap.sentTo) + ") +" +
                              std::to_string(gap.stray) + " at received " + std::to_string(gap.gotAt) + "; sent" +
                              HexBytes(f.data, gap.sentFrom >= 4 ? gap.sentFrom - 4 : 0, gap.sentFrom) + " |" +
                              HexBytes(f.data, gap.sentTo, gap.sentTo + 4) + "; arrived" +
                              HexBytes(f.got, gap.gotAt >= 4 ? gap.gotAt - 4 : 0, gap.gotAt) + " |" +
                              HexBytes(f.got, gap.gotAt, strayEnd) + " |" + HexBytes(f.got, strayEnd, strayEnd + 4);
                    // A single byte would match by chance almost anywhere, so only runs of two or
                    // more are looked up.
                    if (gap.stray >= 2) around += foundIn("strays in", gap.gotAt, gap.stray);
                }
                std::printf("%s: %s; writes from%s; suspends%s\n%s\n%s\n%s\n", f.name.c_str(), Doing().c_str(),
                            calls.c_str(), system_.Log().c_str(), around.c_str(),
                            DescribeUart(handheld_.Uart(f.from->Com()), from, to).c_str(),
                            DescribeUart(handheld_.Uart(f.to->Com()), from, to).c_str());
            }
            Fail(describe(verdict.why + "; " + std::to_string(f.got.size()) + " bytes arrived (" +
                          HexBytes(f.got, 0, 12, "") + ", sent " + HexBytes(f.data, 0, 12, "") + "); gaps before it:" +
                          gaps + "; receiver line errors so far " + std::to_string(c.lineErrors) + ", dropped " +
                          std::to_string(c.charactersDropped)));
        }
        auto& totals = Totals();
        totals.bytesChecked += f.got.size();
        if (allowance.gaps == 0) {
            ++totals.roundsExact;
        } else {
            ++totals.roundsAroundLoss;
            totals.bytesLostAllowed += verdict.lost;
            totals.strayAllowed += verdict.stray;
            totals.gapsAllowed += verdict.gaps.size();
        }
        // Nothing more may arrive; errors and overruns only where a power cut explains them.
        DWORD errors = 0;
        COMSTAT status = {};
        ClearCommError(f.to->Handle(), &errors, &status);
        const std::uint64_t overruns = handheld_.Uart(f.to->Com()).Counters().overruns - f.overrunsAtStart;
        // Only a power cut counts as a disturbance here; a purge explains lost bytes but not line
        // errors, overruns or surplus data.
        if (!disturbed) {
            if (status.cbInQue != 0) Fail(describe(std::to_string(status.cbInQue) + " more bytes arrived"));
            if (errors != 0) {
                char text[32];
                std::snprintf(text, sizeof text, "line errors 0x%x", errors);
                Fail(describe(text));
            }
            // RTS/CTS should hold the sender back before the receiver overflows, so a single
            // overrun is a failure.
            if (overruns != 0) Fail(describe(std::to_string(overruns) + " overruns with RTS/CTS"));
            if (f.to->Events().errors.load() != f.errorsAtStart || f.to->Events().breaks.load() != f.breaksAtStart) {
                Fail(describe("EV_ERR or EV_BREAK with nothing to explain it"));
            }
        } else {
            // What a cut transfer left on its way (a held transmitter going on after the reader
            // gave up) must not reach the next round: read until the line has been quiet for a
            // while, then empty the receive side.
            std::vector<std::uint8_t> rest(4096);
            auto quietSince = Clock::now();
            // At 115200 baud 8N1 this is 25.6 ms. An empty read already lasts 200 ms, so one is
            // enough to end the loop there.
            const auto quiet = 64 * settings_.CharacterTime() + std::chrono::milliseconds(20);
            while (Clock::now() - quietSince < quiet) {
                DWORD n = 0;
                if (!ReadFile(f.to->Handle(), rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) break;
                if (n != 0) {
                    // The bytes drained here are entered as allowed strays, so the totals still
                    // account for them.
                    totals.strayAllowed += n;
                    quietSince = Clock::now();
                }
            }
            PurgeComm(f.to->Handle(), PURGE_RXCLEAR);
        }
        // The comm events of the transfer reach the waiting threads.
        if (!f.got.empty() &&
            !sim::PollUntil([&] { return f.to->Events().rxchar.load() != f.rxcharAtStart; },
                            std::chrono::milliseconds(200))) {
            // One event for the whole transfer is enough, because EV_RXCHAR tells of arrivals and
            // does not count bytes. The 200 ms are there because another thread counts the events
            // and may lag behind.
            Fail(describe("no EV_RXCHAR on " + f.to->Name()));
        }
        // The same test at the sending end, made if at least one write was started: once the data
        // has left, the transmitter must have reported itself empty.
        if (!f.calls.empty() &&
            !sim::PollUntil([&] { return f.from->Events().txempty.load() != f.txemptyAtStart; },
                            std::chrono::milliseconds(200))) {
            Fail(describe("no EV_TXEMPTY on " + f.from->Name()));
        }
        totals.eventChecks += 2;
    }
}

}  // namespace soak
