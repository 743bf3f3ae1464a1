#include "sim/sim_thread.h"

namespace sim {

Thread::Thread(std::string name, std::function<void()> body) : state_(std::make_shared<State>()) {
    SimClock::Instance().Self();  // the thread that starts one takes part too
    auto record = SimClock::Instance().Prepare(std::move(name));
    try {
        thread_ = std::thread([state = state_, record, body = std::move(body)]() mutable {
            SimClock::Instance().Attach(std::move(record));
            body();
            body = nullptr;
            MutexLock lock(state->mutex);
            state->finished = true;
            state->done.NotifyAll();
        });
    } catch (...) {
        SimClock::Instance().Abandon(record);
        throw;
    }
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) join();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable()) join();
}

void Thread::join() {
    {
        UniqueLock lock(state_->mutex);
        state_->done.Wait(lock, [&]() TEVO_REQUIRES(state_->mutex) { return state_->finished; }, "joining a thread");
    }
    // What is left of the thread is its exit, which never waits on the clock. The joiner stays
    // counted meanwhile: blocked outside, it would let time pass the moment it was woken.
    thread_.join();
}

bool Thread::Finished() const {
    MutexLock lock(state_->mutex);
    return state_->finished;
}

}  // namespace sim
