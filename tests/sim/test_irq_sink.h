// An interrupt controller stand-in for model tests: records the level of every line, counts
// rising edges and notes when the last one came (simulated time), and lets a test mark a line "in
// service" as the host does between taking an interrupt and its InterruptDone. Waits are in
// simulated time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "sim/clock_wait.h"
#include "sim/interrupt_lines.h"
#include "sim/sim_clock.h"

namespace simtest {

class TestIrqSink final : public sim::InterruptSink {
public:
    // The sink installed for this process (installed on first use).
    static TestIrqSink& Installed();

    void SetLevel(unsigned irq, bool asserted) override;
    void Edge(unsigned irq) override;
    bool InService(unsigned irq) const override;

    bool Level(unsigned irq) const;
    unsigned RisingEdges(unsigned irq) const;
    // When the line last rose, if it ever did.
    std::optional<sim::SimClock::time_point> LastRise(unsigned irq) const;
    void SetInService(unsigned irq, bool inService);
    bool WaitLevel(unsigned irq, bool level, sim::SimClock::duration timeout) const;
    // Called on the device's thread for every edge, after it is counted, while the device is still
    // inside its pulse (a test holds it there); empty removes it.
    void SetEdgeHook(std::function<void(unsigned irq)> hook);

private:
    mutable std::mutex mutex_;
    mutable sim::ClockCondition changed_;
    std::map<unsigned, bool> levels_;
    std::map<unsigned, unsigned> rises_;
    std::map<unsigned, sim::SimClock::time_point> lastRise_;
    std::set<unsigned> inService_;
    std::shared_ptr<const std::function<void(unsigned)>> edgeHook_;
};

}  // namespace simtest
