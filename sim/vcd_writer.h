// A Value Change Dump file (IEEE 1364 VCD) of one-bit wires stamped in simulated time, as
// GTKWave, PulseView and sigrok-cli read it: a timescale of 1 ns, one scope per group of wires,
// initial values, then the changes in time order.
//
//   auto vcd = VcdWriter::Open("run.vcd", {}, &error);
//   auto tx = vcd->DeclareWire("COM4", "COM4_TX", true);
//   vcd->Begin(SimClock::now());
//   vcd->Change(tx, when, false);
//   ...
//   vcd->Close(SimClock::now());
//
// Changes may arrive out of time order, by up to the reorder window (a frame is known at its end
// and its bits lie in the past): the writer holds them back for that long and writes them
// sorted. A change that arrives later still is written at the time already reached and counted
// as late. A change to the level a wire already has is not written, and of several changes of a
// wire at one instant only the last (viewers show nothing of a pulse of no width).
//
// Output is buffered and bounded: once the file would pass its size limit the writer stops,
// ends the file with a note (a $comment, so that it still loads) and calls the stop handler once;
// a failed write stops it the same way. Thread-safe; the stop handler runs on the thread that
// made the change, with none of the writer's locks held, and must not call the writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/mutex.h"
#include "sim/sim_clock.h"

namespace sim {

struct VcdWriterOptions {
    std::uint64_t limitBytes = 256ull << 20;
    // Changes are held back at least this long (AllowLateness widens it).
    SimClock::duration reorderWindow = std::chrono::milliseconds(20);
    // Called once when the writer stops early, with one line saying why.
    std::function<void(const std::string& note)> onStop;
};

class VcdWriter {
public:
    using Wire = unsigned;

    struct Stats {
        std::uint64_t bytes = 0;        // written to the file, or still buffered for it
        std::uint64_t changes = 0;      // value changes written
        std::uint64_t lateChanges = 0;  // arrived after their time had been written
        bool stoppedEarly = false;      // the size limit or a failed write ended the recording
        std::string stopReason;
    };

    // Creates (or truncates) the file; null with a message when it cannot be written.
    static std::unique_ptr<VcdWriter> Open(const std::string& path, VcdWriterOptions options, std::string* error);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Before Begin: a one-bit wire in a scope (scopes keep the order they were first named in).
    Wire DeclareWire(const std::string& scope, const std::string& name, bool initial);
    // Writes the header and every wire's initial value at `start`.
    void Begin(SimClock::time_point start);
    void Change(Wire wire, SimClock::time_point at, bool level);
    // Several changes of one wire at once (a frame's bits), in one go.
    struct Edge {
        SimClock::time_point at;
        bool level;
    };
    void Change(Wire wire, std::span<const Edge> edges);
    // Changes may arrive this late from now on (the window never narrows).
    void AllowLateness(SimClock::duration lateness);
    // Writes what is held back and the end time, and closes the file. False when a write failed.
    bool Close(SimClock::time_point end);

    Stats GetStats() const;
    const std::string& Path() const { return path_; }

private:
    struct Declared {
        std::string scope;
        std::string name;
        std::string code;  // identifier in the dump
        bool initial = false;
    };
    struct Pending {
        std::int64_t at;
        Wire wire;
        bool level;
    };

    VcdWriter(std::string path, std::FILE* file, VcdWriterOptions options);
    // Everything held back up to `horizon` goes out in time order.
    void FlushLocked(std::int64_t horizon) TEVO_REQUIRES(mutex_);
    void WriteChangeLocked(const Pending& change) TEVO_REQUIRES(mutex_);
    void AddLocked(Wire wire, SimClock::time_point at, bool level) TEVO_REQUIRES(mutex_);
    // Appends text unless it would pass the limit; false (and stopped) when it would.
    bool AppendLocked(std::string_view text) TEVO_REQUIRES(mutex_);
    void DrainBufferLocked() TEVO_REQUIRES(mutex_);
    void StopLocked(const std::string& reason, const std::string& note) TEVO_REQUIRES(mutex_);
    // Hands a stop note to the handler after the lock is gone.
    void Notify(std::string note);

    const std::string path_;
    const VcdWriterOptions options_;
    // The note, the end time and the closing lines fit here however the limit falls.
    static constexpr std::uint64_t kReserve = 512;
    static constexpr std::size_t kBufferSize = 1u << 20;

    mutable Mutex mutex_;
    std::FILE* file_ TEVO_GUARDED_BY(mutex_);
    std::string buffer_ TEVO_GUARDED_BY(mutex_);
    std::vector<Declared> wires_ TEVO_GUARDED_BY(mutex_);
    std::vector<bool> current_ TEVO_GUARDED_BY(mutex_);
    // In time order, equal times in the order they came. Changes come nearly in order (a frame
    // reaches back one frame time), so each goes in a few places from the back.
    std::deque<Pending> pending_ TEVO_GUARDED_BY(mutex_);
    std::vector<Pending> batch_ TEVO_GUARDED_BY(mutex_);  // the changes of one time being written
    std::vector<bool> seen_ TEVO_GUARDED_BY(mutex_);  // per wire, while a batch is sorted out
    static constexpr Wire kNoWire = ~0u;
    std::int64_t window_ TEVO_GUARDED_BY(mutex_) = 0;
    std::int64_t newest_ TEVO_GUARDED_BY(mutex_) = 0;  // latest time of a change received
    std::int64_t written_ TEVO_GUARDED_BY(mutex_) = 0;  // time of the last "#t" written
    bool begun_ TEVO_GUARDED_BY(mutex_) = false;
    bool stopped_ TEVO_GUARDED_BY(mutex_) = false;
    bool failed_ TEVO_GUARDED_BY(mutex_) = false;
    bool closed_ TEVO_GUARDED_BY(mutex_) = false;
    Stats stats_ TEVO_GUARDED_BY(mutex_);
};

// "256M", "64K", "1G" (binary multiples), or a plain count of bytes; 0 when the text is not a size.
std::uint64_t ParseByteSize(const std::string& text);

}  // namespace sim
