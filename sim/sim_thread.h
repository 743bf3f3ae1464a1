// A thread of a test or a tool that takes part in the simulation: registered with the clock before
// it starts (so time cannot pass while it has yet to run) and joined with a clock wait. Joins in
// its destructor when still joinable.
//
//   sim::Thread reader("reader", [&] { ReadFile(port, buffer, size, &got, nullptr); });
//   ...
//   reader.join();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/clock_wait.h"
#include "sim/mutex.h"
#include "sim/sim_clock.h"

namespace sim {

class Thread {
public:
    Thread() = default;
    Thread(std::string name, std::function<void()> body);
    Thread(Thread&& other) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool joinable() const { return thread_.joinable(); }
    void join();
    // True once the body has returned.
    bool Finished() const;

private:
    struct State {
        mutable Mutex mutex;
        ClockCondition done;
        bool finished TEVO_GUARDED_BY(mutex) = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace sim
