// An interrupt controller stand-in for model tests: records the level of every line, counts
// rising edges, and lets a test mark a line "in service" as the host does between taking an
// interrupt and its InterruptDone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "sim/interrupt_lines.h"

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
    void SetInService(unsigned irq, bool inService);
    bool WaitLevel(unsigned irq, bool level, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::map<unsigned, bool> levels_;
    std::map<unsigned, unsigned> rises_;
    std::set<unsigned> inService_;
};

}  // namespace simtest
