/*
 * Sorts level changes of one-bit wires by time and writes them to a file as text. The order of
 * calls is Open, DeclareWire for each wire, Begin, Change as often as needed, then Close. Change
 * files its edges in pending_, FlushLocked takes out those older than the window,
 * WriteChangeLocked turns them into text, AppendLocked checks the size limit and DrainBufferLocked
 * hands a full buffer to stdio. The Locked methods expect mutex_ to be held; a stop reason is
 * copied out of the locked block before Notify calls the handler.
 */
#include "sim/vcd_writer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>

namespace sim {

namespace {

// Identifier codes: printable characters '!' to '~', as many as needed.
std::string CodeFor(std::size_t index) {
    // The digits come out lowest first: index 0 gives "!", 93 gives "~", and 94 gives "!" followed
    // by a double quote. The last digit of a longer code is never '!', so no two indexes share a
    // code.
    std::string code;
    do {
        code.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index != 0);
    return code;
}

std::string WallDate() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

std::uint64_t ParseByteSize(const std::string& text) {
    std::size_t i = 0;
    std::uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, as the product would wrap. With digit 6 a value of
        // 1844674407370955161 is refused; with digit 5 it passes and gives the largest 64-bit
        // number.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0) return 0;
    std::string unit = text.substr(i);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned shift;
    if (unit.empty() || unit == "B") {
        shift = 0;
    } else if (unit == "K" || unit == "KIB") {
        shift = 10;
    } else if (unit == "M" || unit == "MIB") {
        shift = 20;
    } else if (unit == "G" || unit == "GIB") {
        shift = 30;
    } else {
        return 0;
    }
    // The shift must not push bits off the top: for "G" the largest count is 17179869183. A plain
    // "0" also returns 0, just like bad text.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return 0;
    return value << shift;
}

std::unique_ptr<VcdWriter> VcdWriter::Open(const std::string& path, VcdWriterOptions options, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<VcdWriter>(new VcdWriter(path, file, std::move(options)));
}

VcdWriter::VcdWriter(std::string path, std::FILE* file, VcdWriterOptions options)
    : path_(std::move(path)), options_(std::move(options)), file_(file) {
    // A negative window would put the flush horizon past newest_, so it is cut to 0.
    window_ = std::max<std::int64_t>(0, options_.reorderWindow.count());
    buffer_.reserve(kBufferSize + 4096);
}

VcdWriter::~VcdWriter() {
    std::int64_t end;
    {
        // The lock ends with this block because Close takes it again. A recording left open ends
        // at the latest change received.
        MutexLock lock(mutex_);
        if (closed_) return;
        end = newest_;
    }
    Close(SimClock::time_point(SimClock::duration(end)));
}

VcdWriter::Wire VcdWriter::DeclareWire(const std::string& scope, const std::string& name, bool initial) {
    MutexLock lock(mutex_);
    // The handle is the index into wires_, current_ and seen_, which must grow together. Begin
    // builds the header from wires_ once, so a wire added later would have no $var line.
    const Wire wire = static_cast<Wire>(wires_.size());
    wires_.push_back(Declared{scope, name, CodeFor(wire), initial});
    current_.push_back(initial);
    seen_.push_back(false);
    return wire;
}

void VcdWriter::Begin(SimClock::time_point start) {
    std::string note;
    {
        MutexLock lock(mutex_);
        if (begun_ || closed_) return;
        begun_ = true;
        written_ = newest_ = start.time_since_epoch().count();
        std::string header;
        header += "$date\n  " + WallDate() + "\n$end\n";
        header += "$version\n  tevo-sim: the lines of the simulated handheld\n$end\n";
        header += "$comment\n  times are simulated time since the simulation started\n$end\n";
        header += "$timescale 1 ns $end\n";
        // Scopes in the order they were first named, each with its wires in declaration order.
        std::vector<std::string> scopes;
        for (const Declared& w : wires_)
            if (std::find(scopes.begin(), scopes.end(), w.scope) == scopes.end()) scopes.push_back(w.scope);
        for (const std::string& scope : scopes) {
            header += "$scope module " + scope + " $end\n";
            for (const Declared& w : wires_)
                if (w.scope == scope) header += "$var wire 1 " + w.code + " " + w.name + " $end\n";
            header += "$upscope $end\n";
        }
        header += "$enddefinitions $end\n";
        header += "#" + std::to_string(written_) + "\n$dumpvars\n";
        for (const Declared& w : wires_) header += (w.initial ? "1" : "0") + w.code + "\n";
        header += "$end\n";
        if (!AppendLocked(header)) note = stats_.stopReason;
    }
    Notify(std::move(note));
}

void VcdWriter::AllowLateness(SimClock::duration lateness) {
    MutexLock lock(mutex_);
    window_ = std::max<std::int64_t>(window_, lateness.count());
}

void VcdWriter::AddLocked(Wire wire, SimClock::time_point at, bool level) {
    std::int64_t t = at.time_since_epoch().count();
    // Lateness is measured against the last stamp written, not the window: a change older than the
    // window still takes its true place if nothing after it has gone out.
    if (t < written_) {
        t = written_;
        ++stats_.lateChanges;
    }
    // Stops behind entries of the same time, because FlushLocked relies on arrival order to find
    // the last change at an instant. With 100, 200 and 300 waiting, a new 200 goes in just before
    // 300.
    auto place = pending_.end();
    while (place != pending_.begin() && std::prev(place)->at > t) --place;
    pending_.insert(place, Pending{t, wire, level});
    newest_ = std::max(newest_, t);
}

void VcdWriter::Change(Wire wire, SimClock::time_point at, bool level) {
    const Edge edge{at, level};
    Change(wire, std::span<const Edge>(&edge, 1));
}

void VcdWriter::Change(Wire wire, std::span<const Edge> edges) {
    std::string note;
    {
        MutexLock lock(mutex_);
        if (!begun_ || stopped_ || closed_ || wire >= wires_.size()) return;
        // The whole burst is filed before the flush, so edges given out of order are still sorted
        // among themselves. With newest_ at 50 ms and a window of 20 ms, changes up to 30 ms then
        // go out.
        for (const Edge& edge : edges) AddLocked(wire, edge.at, edge.level);
        FlushLocked(newest_ - window_);
        if (stopped_) note = stats_.stopReason;
    }
    Notify(std::move(note));
}

void VcdWriter::FlushLocked(std::int64_t horizon) {
    while (!pending_.empty() && !stopped_ && pending_.front().at <= horizon) {
        // Everything at one time: of several changes of a wire only the last counts (a pulse of
        // no width, such as a register write undone at the same instant, is no waveform).
        const std::int64_t t = pending_.front().at;
        batch_.clear();
        while (!pending_.empty() && pending_.front().at == t) {
            batch_.push_back(pending_.front());
            pending_.pop_front();
        }
        // Going backwards, the first hit of a wire is its latest change, and earlier ones are
        // blanked. From A=1, B=1, A=0 there remain B=1 and A=0.
        for (std::size_t i = batch_.size(); i-- > 0;) {
            const Wire wire = batch_[i].wire;
            if (seen_[wire]) {
                batch_[i].wire = kNoWire;
            } else {
                seen_[wire] = true;
            }
        }
        for (const Pending& change : batch_) {
            if (change.wire == kNoWire) continue;
            // Cleared even if the writer stops midway, so seen_ is all false for the next batch.
            // batch_ holds copies, so StopLocked may empty pending_ during this loop.
            seen_[change.wire] = false;
            WriteChangeLocked(change);
        }
    }
}

void VcdWriter::WriteChangeLocked(const Pending& change) {
    if (current_[change.wire] == change.level) return;
    // "#time\n" when time moved, then "0code\n" or "1code\n", built without allocating.
    char text[64];
    char* p = text;
    if (change.at != written_) {
        *p++ = '#';
        p = std::to_chars(p, text + 32, change.at).ptr;
        *p++ = '\n';
    }
    *p++ = change.level ? '1' : '0';
    const std::string& code = wires_[change.wire].code;  // a few characters (94 wires per character)
    p = std::copy(code.begin(), code.end(), p);
    *p++ = '\n';
    if (!AppendLocked(std::string_view(text, static_cast<std::size_t>(p - text)))) return;
    written_ = change.at;
    current_[change.wire] = change.level;
    ++stats_.changes;
}

bool VcdWriter::AppendLocked(std::string_view text) {
    if (stopped_) return false;
    // Text is taken whole or not at all. With a limit of 1048576 bytes the total may reach
    // 1048064, which leaves kReserve for the closing note.
    if (stats_.bytes + text.size() + kReserve > options_.limitBytes) {
        const double mib = static_cast<double>(options_.limitBytes) / (1 << 20);
        char note[200];
        std::snprintf(note, sizeof note, "size limit of %.6g MiB reached at %.6f s of simulated time: recording stopped",
                      mib, static_cast<double>(written_) / 1e9);
        StopLocked("size limit reached", note);
        return false;
    }
    buffer_ += text;
    stats_.bytes += text.size();
    if (buffer_.size() >= kBufferSize) DrainBufferLocked();
    // The drain above may have failed and stopped the writer.
    return !stopped_;
}

void VcdWriter::DrainBufferLocked() {
    if (buffer_.empty() || file_ == nullptr) return;
    const std::size_t wrote = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    const int code = errno;
    const bool ok = wrote == buffer_.size();
    // The text is dropped even when the write failed; nothing retries it.
    buffer_.clear();
    if (!ok && !failed_) {
        failed_ = true;
        stopped_ = true;
        stats_.stoppedEarly = true;
        stats_.stopReason = "writing " + path_ + " failed: " + std::strerror(code);
        pending_.clear();
    }
}

void VcdWriter::StopLocked(const std::string& reason, const std::string& note) {
    stopped_ = true;
    stats_.stoppedEarly = true;
    stats_.stopReason = note.empty() ? reason : note;
    pending_.clear();
    // The note fits in the reserve the limit keeps free.
    const std::string tail = "$comment\n  " + note + "\n$end\n";
    // Goes straight into the buffer because AppendLocked refuses everything once stopped_ is set.
    // If this drain fails, the write error replaces the size limit as the stop reason.
    buffer_ += tail;
    stats_.bytes += tail.size();
    DrainBufferLocked();
}

void VcdWriter::Notify(std::string note) {
    // Once: only the call that stopped the writer has a note.
    if (!note.empty() && options_.onStop) options_.onStop(note);
}

bool VcdWriter::Close(SimClock::time_point end) {
    std::string note;
    bool ok;
    {
        MutexLock lock(mutex_);
        if (closed_) return !failed_;
        const bool wasStopped = stopped_;
        if (begun_ && !stopped_) {
            FlushLocked(std::numeric_limits<std::int64_t>::max());
            // The end of the recording, so that a viewer shows the time after the last change.
            const std::int64_t t = std::max(end.time_since_epoch().count(), newest_);
            if (t > written_ && AppendLocked("#" + std::to_string(t) + "\n")) written_ = t;
        }
        DrainBufferLocked();
        // fwrite may have left data in stdio's own buffer, so a full disk can show up only here.
        // fclose runs even after a failed flush, to release the handle.
        const bool flushed = std::fflush(file_) == 0;
        const int code = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        closed_ = true;
        if ((!flushed || !closed) && !failed_) {
            failed_ = true;
            stats_.stoppedEarly = true;
            stats_.stopReason = "writing " + path_ + " failed: " + std::strerror(flushed ? errno : code);
        }
        // A note is due only when this call caused the stop or the failure; if the writer had
        // stopped before, that earlier call passed the note on.
        if (stopped_ != wasStopped || (failed_ && !wasStopped)) note = stats_.stopReason;
        ok = !failed_;
    }
    Notify(std::move(note));
    return ok;
}

VcdWriter::Stats VcdWriter::GetStats() const {
    MutexLock lock(mutex_);
    return stats_;
}

}  // namespace sim
