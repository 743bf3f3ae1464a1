/*
 * Keeps one record per interrupt line in maps behind a single mutex. Device models write through
 * SetLevel and Edge, which also wake WaitLevel, and tests read through the query methods. A line
 * that was never driven reads as low, with zero rises and no last rise. Nothing here resets the
 * records, so tests sharing the process's sink compare counts with a value taken earlier.
 */
#include "tests/sim/test_irq_sink.h"

namespace simtest {

// The static initialiser runs once even if several threads arrive together, and the sink is never
// deleted, so the installed pointer stays valid until the process ends.
TestIrqSink& TestIrqSink::Installed() {
    static TestIrqSink* sink = [] {
        auto* s = new TestIrqSink;
        sim::SetInterruptSink(s);
        return s;
    }();
    return *sink;
}

void TestIrqSink::SetLevel(unsigned irq, bool asserted) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated assert is not a new rise; an unknown line starts as false, so its first assert
    // counts.
    if (asserted && !levels_[irq]) {
        ++rises_[irq];
        lastRise_[irq] = sim::SimClock::now();
    }
    levels_[irq] = asserted;
    changed_.NotifyAll();
}

void TestIrqSink::Edge(unsigned irq) {
    std::shared_ptr<const std::function<void(unsigned)>> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++rises_[irq];
        lastRise_[irq] = sim::SimClock::now();
        changed_.NotifyAll();
        // The copy keeps the hook alive if SetEdgeHook replaces it meanwhile, and calling it
        // unlocked lets it use the sink without deadlock.
        hook = edgeHook_;
    }
    if (hook) (*hook)(irq);
}

void TestIrqSink::SetEdgeHook(std::function<void(unsigned irq)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    edgeHook_ = hook ? std::make_shared<const std::function<void(unsigned)>>(std::move(hook)) : nullptr;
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

std::optional<sim::SimClock::time_point> TestIrqSink::LastRise(unsigned irq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lastRise_.find(irq);
    if (it == lastRise_.end()) return std::nullopt;
    return it->second;
}

void TestIrqSink::SetInService(unsigned irq, bool inService) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inService) {
        inService_.insert(irq);
    } else {
        inService_.erase(irq);
    }
}

bool TestIrqSink::WaitLevel(unsigned irq, bool level, sim::SimClock::duration timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.WaitFor(
        lock, timeout,
        [&] {
            auto it = levels_.find(irq);
            return (it != levels_.end() && it->second) == level;
        },
        "test interrupt line");
}

}  // namespace simtest
