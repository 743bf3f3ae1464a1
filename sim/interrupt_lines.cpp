#include "sim/interrupt_lines.h"

#include <unordered_map>

#include "sim/mutex.h"

namespace sim {

namespace {

// Lines are delivered under one lock so that two changes of a line never reach the controller in
// the opposite order from the one they were made in. The controller never calls back into the
// lines, so the lock order is always device -> lines -> controller.
struct Lines {
    Mutex mutex;
    InterruptSink* sink TEVO_GUARDED_BY(mutex) = nullptr;
    std::unordered_map<unsigned, bool> levels TEVO_GUARDED_BY(mutex);
};

Lines& State() {
    // Never destroyed: device threads may drive lines while the process exits.
    static Lines* lines = new Lines;
    return *lines;
}

}  // namespace

void SetInterruptSink(InterruptSink* sink) {
    Lines& lines = State();
    MutexLock lock(lines.mutex);
    lines.sink = sink;
    if (sink == nullptr) return;
    for (const auto& [irq, asserted] : lines.levels) {
        if (asserted) sink->SetLevel(irq, true);
    }
}

InterruptSink* GetInterruptSink() {
    Lines& lines = State();
    MutexLock lock(lines.mutex);
    return lines.sink;
}

void SetIrqLevel(unsigned irq, bool asserted) {
    Lines& lines = State();
    MutexLock lock(lines.mutex);
    lines.levels[irq] = asserted;
    if (lines.sink != nullptr) lines.sink->SetLevel(irq, asserted);
}

void PulseIrq(unsigned irq) {
    Lines& lines = State();
    MutexLock lock(lines.mutex);
    // An edge with no controller installed is lost, as on hardware whose controller is off.
    if (lines.sink != nullptr) lines.sink->Edge(irq);
}

bool IrqInService(unsigned irq) {
    InterruptSink* sink = GetInterruptSink();
    return sink != nullptr && sink->InService(irq);
}

}  // namespace sim
