// A call run on a thread of its own, for tests on the simulation's clock. A std::async future's
// wait_for blocks outside the clock and freezes simulated time; Async starts the call on a
// sim::Thread instead, and its future waits on the clock, in simulated time:
//
//   auto reader = testsupport::Async("reader", [&] { return COM_Read(data, buffer, 16); });
//   ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
//   EXPECT_EQ(reader.get(), 16u);
//
// The future is neither copied nor moved (the thread refers to it); Async returns it by value.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"

namespace testsupport {

template <typename R>
class SimFuture {
public:
    template <typename F>
    SimFuture(std::string name, F body)
        : thread_(std::move(name), [this, body = std::move(body)]() mutable { Run(body); }) {}
    SimFuture(const SimFuture&) = delete;
    SimFuture& operator=(const SimFuture&) = delete;

    // Waits up to `timeout` of simulated time for the call to return.
    std::future_status wait_for(sim::SimClock::duration timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.WaitFor(lock, timeout, [this] { return finished_; }, "a call on its own thread")
                   ? std::future_status::ready
                   : std::future_status::timeout;
    }

    // Waits for the call to return, without limit.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.Wait(lock, [this] { return finished_; }, "a call on its own thread");
    }

    // Waits for the call and hands over its result (once).
    R get() {
        wait();
        if (thread_.joinable()) thread_.join();
        if constexpr (!std::is_void_v<R>) return std::move(*result_);
    }

    // True once the call has returned (does not wait).
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

    // The simulated time at which the call returned; valid once it has.
    sim::SimClock::time_point finished_at() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finishedAt_;
    }

private:
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

    template <typename F>
    void Run(F& body) {
        if constexpr (std::is_void_v<R>) {
            body();
            Finish(std::nullopt);
        } else {
            Finish(std::optional<Stored>(body()));
        }
    }

    void Finish(std::optional<Stored> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = std::move(value);
        finishedAt_ = sim::SimClock::now();
        finished_ = true;
        done_.NotifyAll();
    }

    std::mutex mutex_;
    sim::ClockCondition done_;
    bool finished_ = false;
    std::optional<Stored> result_;
    sim::SimClock::time_point finishedAt_{};
    // Last: started once the members above exist, joined (by its destructor) before they go.
    sim::Thread thread_;
};

template <typename F>
SimFuture<std::invoke_result_t<F&>> Async(std::string name, F body) {
    return SimFuture<std::invoke_result_t<F&>>(std::move(name), std::move(body));
}

}  // namespace testsupport
