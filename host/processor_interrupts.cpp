// The processor's IRQ/FIQ mask. On the single-core handheld, masking interrupts also keeps every
// other thread out until they are unmasked; on the host that is a process-wide recursive lock (a
// clock mutex, so waiting for it is a wait in simulated time), and the interrupt controller
// delivers nothing while it is held.
#include <atomic>

#include "driver/platform/interrupts.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "sim/clock_mutex.h"

namespace {

struct ProcessorMask {
    sim::ClockMutex lock;
    std::atomic<std::uint64_t> disables{0};
    std::atomic<std::uint64_t> restores{0};
    std::atomic<std::uint64_t> unmatchedRestores{0};
    std::atomic<int> depth{0};  // nesting of the thread that holds the lock
};

ProcessorMask& Mask() {
    static ProcessorMask* mask = new ProcessorMask;
    return *mask;
}

thread_local int t_depth = 0;

}  // namespace

DWORD DisableProcessorInterrupts() {
    host::InterruptController& controller = host::InterruptController::Instance();
    ProcessorMask& mask = Mask();
    mask.lock.lock();
    ++t_depth;
    mask.depth.store(t_depth);
    mask.disables.fetch_add(1);
    if (t_depth == 1) controller.SetProcessorMasked(true);
    // 1: interrupts were enabled before this call; 0: they were already masked.
    return t_depth == 1 ? 1u : 0u;
}

void RestoreProcessorInterrupts(DWORD previousState) {
    (void)previousState;  // the nesting depth already says whether this restore unmasks
    ProcessorMask& mask = Mask();
    if (t_depth == 0) {
        mask.unmatchedRestores.fetch_add(1);
        return;
    }
    mask.restores.fetch_add(1);
    --t_depth;
    mask.depth.store(t_depth);
    if (t_depth == 0) host::InterruptController::Instance().SetProcessorMasked(false);
    mask.lock.unlock();
}

namespace host {

ProcessorMaskCounters ProcessorInterruptCounters() {
    ProcessorMask& mask = Mask();
    return ProcessorMaskCounters{mask.disables.load(), mask.restores.load(), mask.unmatchedRestores.load(),
                                 mask.depth.load() > 0};
}

}  // namespace host
