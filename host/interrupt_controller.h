// The handheld's interrupt controller on the host: IRQ lines from the simulated devices come in
// through sim::InterruptSink, system interrupt numbers (SYSINTR) are bound to events by
// InterruptInitialize, and an interrupt that fires sets its event once and stays in service until
// InterruptDone. Host-only: the driver reaches it through driver/platform/interrupts.h.
//
// Whether an interrupt is taken is decided at once, on the thread that changed the line (so
// InService is exact). Its event is set at once when a model (on the simulation's scheduler) or a
// thread the host did not start raised the line; when a driver thread did, the event is set by an
// event of the simulation's scheduler instead: setting an event is a kernel-service entry where a
// terminated or suspended driver thread stops for good. Delivery sets the event under the
// controller's lock, only while the interrupt is still bound to it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "driver/platform/types.h"
#include "sim/clock_wait.h"
#include "sim/interrupt_lines.h"
#include "sim/mutex.h"

namespace host {

// Static system interrupts are SYSINTR_FIRMWARE + IRQ for IRQs 0..63; IOCTL_HAL_REQUEST_SYSINTR
// hands out numbers from kFirstRequestedSysIntr upward.
inline constexpr DWORD kFirstStaticSysIntr = 16;
inline constexpr DWORD kFirstRequestedSysIntr = 80;
inline constexpr DWORD kMaxRequestedSysIntrs = 4096;
inline constexpr DWORD kMaxIrq = 255;

enum class InterruptTraceKind {
    Level,      // a device line changed (value: 1 asserted, 0 released)
    Edge,       // an edge on a line
    Fire,       // the interrupt was taken and its event set
    Done,       // InterruptDone
    Mask,       // InterruptMask (value: 1 masked, 0 unmasked)
    Initialize, // InterruptInitialize bound the interrupt
    Disable,    // InterruptDisable unbound it
    Request,    // IOCTL_HAL_REQUEST_SYSINTR handed out a number
};

struct InterruptTrace {
    InterruptTraceKind kind;
    DWORD sysIntr;  // 0 for line events
    unsigned irq;
    DWORD value;
};

struct SysIntrCounters {
    std::uint64_t fired = 0;  // times the event was set
    std::uint64_t done = 0;   // InterruptDone calls
};

class InterruptController final : public sim::InterruptSink {
public:
    // Created on first use and installed as the sink of the simulated lines; never destroyed.
    static InterruptController& Instance();

    // ---- sim::InterruptSink ----
    void SetLevel(unsigned irq, bool asserted) override TEVO_EXCLUDES(mutex_);
    void Edge(unsigned irq) override TEVO_EXCLUDES(mutex_);
    bool InService(unsigned irq) const override TEVO_EXCLUDES(mutex_);

    // ---- Services behind driver/platform/interrupts.h ----
    // Binds and enables. Fails (FALSE, last error set) for an unknown system interrupt
    // (ERROR_INVALID_PARAMETER), a null event (ERROR_INVALID_PARAMETER) or one already bound and
    // not disabled since (ERROR_BUSY). A line that is already asserted fires at once.
    BOOL Initialize(DWORD sysIntr, HANDLE event) TEVO_EXCLUDES(mutex_);
    void Done(DWORD sysIntr) TEVO_EXCLUDES(mutex_);
    void Disable(DWORD sysIntr) TEVO_EXCLUDES(mutex_);
    void Mask(DWORD sysIntr, bool masked) TEVO_EXCLUDES(mutex_);
    // A fresh system interrupt bound to the IRQ, or 0 when none can be given.
    DWORD RequestSysIntr(DWORD irq) TEVO_EXCLUDES(mutex_);

    // Waits until every interrupt taken so far has had its event set (tests use it before
    // looking at an event). Returns at once while delivery is paused.
    void Flush() TEVO_EXCLUDES(mutex_);
    // Holds deliveries (tests use it to take an interrupt and change its binding before the event
    // is set).
    void PauseDelivery(bool paused) TEVO_EXCLUDES(mutex_);

    // The processor's IRQ/FIQ mask: while set, nothing is delivered; clearing it delivers what
    // became due meanwhile.
    void SetProcessorMasked(bool masked) TEVO_EXCLUDES(mutex_);

    // ---- Observation for tests and tools ----
    // IRQ of a system interrupt (static or requested), or -1 (as DWORD) when unknown.
    DWORD IrqOf(DWORD sysIntr) const TEVO_EXCLUDES(mutex_);
    bool IsBound(DWORD sysIntr) const TEVO_EXCLUDES(mutex_);
    bool IsMasked(DWORD sysIntr) const TEVO_EXCLUDES(mutex_);
    bool IsInService(DWORD sysIntr) const TEVO_EXCLUDES(mutex_);
    bool LineAsserted(unsigned irq) const TEVO_EXCLUDES(mutex_);
    SysIntrCounters Counters(DWORD sysIntr) const TEVO_EXCLUDES(mutex_);
    // System interrupts handed out so far, in order.
    std::vector<DWORD> RequestedSysIntrs() const TEVO_EXCLUDES(mutex_);
    // Called for every controller event, outside the controller's lock; empty stops it.
    void SetTracer(std::function<void(const InterruptTrace&)> tracer) TEVO_EXCLUDES(mutex_);

private:
    InterruptController();

    struct Entry {
        unsigned irq = 0;
        HANDLE event = nullptr;
        bool bound = false;
        bool masked = false;
        bool inService = false;
        bool pendingEdge = false;  // an edge seen while it could not be taken
        std::uint64_t generation = 0;  // changes with every bind and unbind
        SysIntrCounters counters;
    };
    struct Line {
        bool asserted = false;
    };
    using Tracer = std::shared_ptr<const std::function<void(const InterruptTrace&)>>;

    // Entry for a system interrupt, created for a static number on demand; null when unknown.
    Entry* EntryLocked(DWORD sysIntr, bool create) TEVO_REQUIRES(mutex_);
    const Entry* FindLocked(DWORD sysIntr) const TEVO_REQUIRES(mutex_);
    // Takes the interrupt if it is due and queues its event for the delivery thread.
    void EvaluateLocked(DWORD sysIntr, Entry& entry, std::vector<InterruptTrace>& traces) TEVO_REQUIRES(mutex_);
    void Trace(const std::vector<InterruptTrace>& traces) TEVO_EXCLUDES(mutex_);
    void ScheduleDeliveryLocked() TEVO_REQUIRES(mutex_);
    void Deliver() TEVO_EXCLUDES(mutex_);

    struct Delivery {
        DWORD sysIntr;
        std::uint64_t generation;
    };

    mutable sim::Mutex mutex_;
    sim::ClockCondition idle_;  // waits on mutex_
    std::deque<Delivery> pending_ TEVO_GUARDED_BY(mutex_);
    bool deliveryScheduled_ TEVO_GUARDED_BY(mutex_) = false;
    bool paused_ TEVO_GUARDED_BY(mutex_) = false;
    std::map<DWORD, Entry> entries_ TEVO_GUARDED_BY(mutex_);
    std::map<unsigned, Line> lines_ TEVO_GUARDED_BY(mutex_);
    std::vector<DWORD> requested_ TEVO_GUARDED_BY(mutex_);
    DWORD nextRequested_ TEVO_GUARDED_BY(mutex_) = kFirstRequestedSysIntr;
    bool processorMasked_ TEVO_GUARDED_BY(mutex_) = false;
    Tracer tracer_ TEVO_GUARDED_BY(mutex_);
};

}  // namespace host
