// A call made on a thread of its own, as std::async would make it, but on the simulation's clock:
// waiting for it is a clock wait, and it records the simulated time at which it returned.
//
//   BackgroundCall<BOOL> read("reader", [&] { return ReadFile(h, buffer, n, &got, nullptr); });
//   ASSERT_TRUE(read.WaitFor(10s));
//   EXPECT_TRUE(read.Get());
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"

namespace devmgr_test {

template <typename T>
class BackgroundCall {
public:
    BackgroundCall(std::string name, std::function<T()> call) : state_(std::make_shared<State>()) {
        thread_ = sim::Thread(std::move(name), [state = state_, call = std::move(call)] {
            T value = call();
            std::lock_guard lock(state->mutex);
            state->returnedAt = sim::SimClock::now();
            state->value = std::move(value);
            state->returned.NotifyAll();
        });
    }
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    // Waits in simulated time; false when the call is still inside after `timeout`.
    bool WaitFor(sim::SimClock::duration timeout) {
        std::unique_lock lock(state_->mutex);
        return state_->returned.WaitFor(lock, timeout, [&] { return state_->value.has_value(); },
                                        "a call of the test");
    }
    bool Returned() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }
    // When it returned (the call must have returned).
    sim::SimClock::time_point ReturnedAt() const {
        std::lock_guard lock(state_->mutex);
        return state_->returnedAt;
    }
    // Joins the thread: waits for the call without limit.
    T Get() {
        if (thread_.joinable()) thread_.join();
        return *state_->value;
    }

private:
    struct State {
        mutable std::mutex mutex;
        sim::ClockCondition returned;
        std::optional<T> value;
        sim::SimClock::time_point returnedAt{};
    };
    std::shared_ptr<State> state_;
    sim::Thread thread_;
};

// Simulated time between two points, in (fractional) milliseconds.
inline double Ms(sim::SimClock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace devmgr_test
