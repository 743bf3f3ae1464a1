// Two ports on a null-modem cable, driven by one controller thread in rounds: transfers in random
// sizes (one way or both at once, RTS/CTS), transfers during which a purge cuts one side or the
// same settings are set again, changes of the line settings, closes and re-opens, pauses. Every
// round's bytes are checked against what was written.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench/soak/soak.h"
#include "sim/handheld.h"

namespace soak {

struct PairConfig {
    int comA = 0;
    int comB = 0;
    std::vector<DWORD> bauds;   // the rates both ends can make
    std::size_t fifoBytes = 16; // each UART's FIFO: what a power cut can take at each end
    std::size_t traceTail = 0;  // register accesses of the receiver printed with a failed check
};

class Pair {
public:
    Pair(const PairConfig& config, System& system, sim::Handheld& handheld, std::uint64_t seed);
    ~Pair();

    const std::string& Name() const { return name_; }
    AppPort& A() { return *a_; }
    AppPort& B() { return *b_; }
    // Bytes that arrived, per direction (A→B, B→A).
    std::uint64_t BytesAB() const { return bytesAB_.load(); }
    std::uint64_t BytesBA() const { return bytesBA_.load(); }
    std::uint64_t Rounds() const { return rounds_.load(); }
    // Simulated time of the last byte received or round finished.
    Clock::time_point LastProgress() const { return Clock::time_point(Clock::duration(lastProgress_.load())); }
    std::string Doing() const;

    void Start();
    void RequestStop() { stop_ = true; }
    void Join();

private:
    struct Flow;
    enum class Cut { None, PurgeSender, PurgeReceiver, SameSettings };

    void Run();
    void Round(bool ab, bool ba, Cut cut);
    void ChangeSettings();
    void Reopen();
    void CheckQuietAfterChange(const char* what, std::uint64_t suspendsBefore);
    LineSettings RandomSettings();
    void Progress();
    void SetDoing(const char* what) { doing_.store(what); }

    PairConfig config_;
    std::string name_;
    System& system_;
    sim::Handheld& handheld_;
    Rng rng_;
    std::unique_ptr<AppPort> a_, b_;
    LineSettings settings_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytesAB_{0}, bytesBA_{0}, rounds_{0};
    std::atomic<std::int64_t> lastProgress_{0};
    std::atomic<const char*> doing_{"starting"};
    std::uint64_t roundSeq_ = 0;
    sim::Thread controller_;
};

}  // namespace soak
