/*
 * Keeps interrupt line levels, rising-edge counts and in-service marks under one mutex, so UART
 * models and tests can share them across threads. Installed creates the sink once and registers it
 * with the simulator. SetLevel records a change and wakes WaitLevel; a line not seen before reads
 * as low with zero edges.
 */
#include "tests/sim/test_irq_sink.h"

namespace simtest {

TestIrqSink& TestIrqSink::Installed() {
    // The object is never deleted, so it stays valid for threads still running at process exit.
    static TestIrqSink* sink = [] {
        auto* s = new TestIrqSink;
        sim::SetInterruptSink(s);
        return s;
    }();
    return *sink;
}

void TestIrqSink::SetLevel(unsigned irq, bool asserted) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a low-to-high change counts: high, high, low, high gives 2.
        if (asserted && !levels_[irq]) ++rises_[irq];
        levels_[irq] = asserted;
    }
    cv_.notify_all();
}

void TestIrqSink::Edge(unsigned irq) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++rises_[irq];
}

bool TestIrqSink::InService(unsigned irq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inService_.count(irq) != 0;
}

bool TestIrqSink::Level(unsigned irq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = levels_.find(irq);
    return it != levels_.end() && it->second;
}

unsigned TestIrqSink::RisingEdges(unsigned irq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rises_.find(irq);
    return it == rises_.end() ? 0 : it->second;
}

void TestIrqSink::SetInService(unsigned irq, bool inService) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inService) {
        inService_.insert(irq);
    } else {
        inService_.erase(irq);
    }
}

bool TestIrqSink::WaitLevel(unsigned irq, bool level, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        auto it = levels_.find(irq);
        return (it != levels_.end() && it->second) == level;
    });
}

}  // namespace simtest
