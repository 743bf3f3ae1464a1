// Elapsed time of a test step. Every time measurement in the tests that use it goes through this
// one class, so that it can be switched from the wall clock to simulated time in one place.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

class Stopwatch {
public:
    Stopwatch() : start_(Clock::now()) {}
    void Restart() { start_ = Clock::now(); }
    long long ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
};

// Polls until the predicate holds or the time is up; returns the last result.
inline bool PollUntil(const std::function<bool()>& done, long long timeoutMs = 10000) {
    const Stopwatch watch;
    while (!done()) {
        if (watch.ElapsedMs() > timeoutMs) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
