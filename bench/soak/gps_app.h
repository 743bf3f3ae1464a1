// An application reading the GPS receiver on COM2 as a navigation program does: it waits for
// EV_RXCHAR, reads what is there, splits NMEA sentences and checks each one (form, checksum, the
// order of GGA and RMC, one second between fixes). Now and then it closes and re-opens the port.
#pragma once

#include <atomic>
#include <string>

#include "bench/soak/soak.h"

namespace soak {

class GpsApp {
public:
    GpsApp(System& system, std::uint64_t seed);
    ~GpsApp();

    void Start();
    void RequestStop();
    void Join();

    std::uint64_t Epoch() const { return epoch_.load(); }
    EventCounts& Events() { return events_; }
    Clock::time_point LastSentence() const { return Clock::time_point(Clock::duration(lastSentence_.load())); }

private:
    void Run();
    bool Open();
    void Close();
    void Take(const std::uint8_t* bytes, std::size_t n, std::uint64_t generationBefore);
    void Sentence(const std::string& text, std::uint64_t generation);
    std::uint64_t Generation() const;
    void FlushStray();

    System& system_;
    Rng rng_;
    std::atomic<HANDLE> handle_{INVALID_HANDLE_VALUE};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> epoch_{0}, reopens_{0};
    EventCounts events_;
    std::atomic<std::int64_t> lastSentence_{0};
    // The sentence being collected and the disturbance generation it started in.
    std::string partial_;
    std::uint64_t partialGeneration_ = 0;
    bool inSentence_ = false;
    std::uint64_t stray_ = 0;
    std::string strayText_;
    bool strayExplained_ = false;  // the run of stray bytes began right after a disturbance  // bytes outside a sentence that no disturbance explains
    // The last fix: its second of the day and the generation it came in.
    long lastGga_ = -1;
    std::uint64_t lastGgaGeneration_ = 0;
    bool rmcDue_ = false;
    sim::Thread thread_;
};

}  // namespace soak
