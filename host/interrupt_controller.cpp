/*
 * Turns line changes of simulated devices into events set for system interrupts. Line changes,
 * binding, unmasking and end of service meet in EvaluateLocked, which decides under mutex_ whether
 * an interrupt is taken. The event is then set at once, or queued in pending_ for Deliver, which
 * runs on the simulation clock. A taken interrupt stays in service, blocking further firing, until
 * Done, Disable or a new Initialize clears it. Methods collect trace records under the lock and
 * hand them to Trace after releasing it.
 */
#include "host/interrupt_controller.h"

#include "driver/platform/errors.h"
#include "driver/platform/interrupts.h"
#include "driver/platform/kernel.h"
#include "host/clock_waits.h"
#include "host/fault_injection.h"
#include "host/thread_core.h"

namespace host {

namespace {

// Static numbers run from 16 to 79 and map straight to IRQs 0 to 63: number 21 is IRQ 5.
bool IsStaticSysIntr(DWORD sysIntr) {
    return sysIntr >= kFirstStaticSysIntr && sysIntr < kFirstRequestedSysIntr;
}

// The controller is installed as the sink of the device lines when the host library loads, so a
// device that raises its line before any interrupt service is called still reaches it.
[[maybe_unused]] const bool g_installed = (InterruptController::Instance(), true);

}  // namespace

InterruptController& InterruptController::Instance() {
    // Never destroyed: device and driver threads may still raise lines while the process exits.
    static InterruptController* controller = [] {
        auto* created = new InterruptController;
        sim::SetInterruptSink(created);
        return created;
    }();
    return *controller;
}

InterruptController::InterruptController() = default;

// Only static numbers are created on demand; a requested number exists once RequestSysIntr has
// made it. Entries are never erased and a std::map keeps its nodes in place, so the pointer stays
// valid, but its fields may be used only under the lock.
InterruptController::Entry* InterruptController::EntryLocked(DWORD sysIntr, bool create) {
    auto it = entries_.find(sysIntr);
    if (it != entries_.end()) return &it->second;
    if (!create || !IsStaticSysIntr(sysIntr)) return nullptr;
    Entry& entry = entries_[sysIntr];
    entry.irq = sysIntr - kFirstStaticSysIntr;
    return &entry;
}

const InterruptController::Entry* InterruptController::FindLocked(DWORD sysIntr) const {
    auto it = entries_.find(sysIntr);
    return it == entries_.end() ? nullptr : &it->second;
}

// An interrupt is due when it is bound, unmasked, not in service, the processor mask is clear, and
// its line is asserted or an edge is latched. Callers run this after each change that could make
// one due.
void InterruptController::EvaluateLocked(DWORD sysIntr, Entry& entry, std::vector<InterruptTrace>& traces) {
    if (!entry.bound || entry.masked || entry.inService || processorMasked_) return;
    auto line = lines_.find(entry.irq);
    const bool asserted = line != lines_.end() && line->second.asserted;
    if (!asserted && !entry.pendingEdge) return;
    entry.inService = true;
    // One firing consumes the latch even when the asserted level alone would have caused it, so an
    // edge and a level seen together give one event.
    entry.pendingEdge = false;
    ++entry.counters.fired;
    traces.push_back(InterruptTrace{InterruptTraceKind::Fire, sysIntr, entry.irq, 0});
    if (!paused_ && !CurrentThreadMayBeStopped()) {
        // A model or a thread of the host's own raised the line: set the event at once. A driver
        // thread could be stopped for good inside EventModify, so what it raises is delivered by
        // the simulation's scheduler.
        EventModify(entry.event, EVENT_SET);
        return;
    }
    // The generation records which binding was taken. Taken at generation 1, then disabled (2) and
    // bound again (3), the queued delivery no longer matches and Deliver drops it instead of
    // setting the new event.
    pending_.push_back(Delivery{sysIntr, entry.generation});
    if (!paused_) ScheduleDeliveryLocked();
}

// At most one posted call is outstanding, since a single Deliver drains the whole queue.
void InterruptController::ScheduleDeliveryLocked() {
    if (deliveryScheduled_) return;
    deliveryScheduled_ = true;
    sim::SimClock::Instance().Post([this] { Deliver(); });
}

void InterruptController::Deliver() {
    sim::MutexLock lock(mutex_);
    // Cleared before draining, so that deliveries left behind by a pause can be scheduled again
    // when PauseDelivery(false) runs.
    deliveryScheduled_ = false;
    while (!pending_.empty() && !paused_) {
        const Delivery delivery = pending_.front();
        pending_.pop_front();
        auto it = entries_.find(delivery.sysIntr);
        // Set under the lock: once InterruptDisable has returned, the event is never touched again.
        if (it != entries_.end() && it->second.bound && it->second.generation == delivery.generation) {
            EventModify(it->second.event, EVENT_SET);
        }
    }
    // Wakes Flush, whose condition may now hold.
    idle_.NotifyAll();
}

void InterruptController::Flush() {
    sim::UniqueLock lock(mutex_);
    // Interrupts whose event was set at once never enter pending_, so only queued ones are waited
    // for. A pause also ends the wait, because the queue would not drain while it lasts.
    WaitLocked(idle_, lock, mutex_, [this]() TEVO_REQUIRES(mutex_) { return paused_ || pending_.empty(); },
               "interrupt delivery");
}

void InterruptController::PauseDelivery(bool paused) {
    sim::MutexLock lock(mutex_);
    paused_ = paused;
    if (!paused && !pending_.empty()) ScheduleDeliveryLocked();
    // Pausing makes Flush's condition true without any delivery, so waiters must be woken here
    // too.
    idle_.NotifyAll();
}

void InterruptController::Trace(const std::vector<InterruptTrace>& traces) {
    if (traces.empty()) return;
    Tracer tracer;
    {
        sim::MutexLock lock(mutex_);
        // The shared pointer is copied under the lock and called outside it, so the tracer may
        // call back into the controller, and the function stays alive if SetTracer replaces it
        // meanwhile.
        tracer = tracer_;
    }
    if (tracer) {
        for (const InterruptTrace& trace : traces) (*tracer)(trace);
    }
}

void InterruptController::SetLevel(unsigned irq, bool asserted) {
    std::vector<InterruptTrace> traces;
    {
        sim::MutexLock lock(mutex_);
        Line& line = lines_[irq];
        // Only a real change is traced, but every asserting call evaluates the line again.
        if (line.asserted != asserted) {
            traces.push_back(InterruptTrace{InterruptTraceKind::Level, 0, irq, asserted ? 1u : 0u});
        }
        line.asserted = asserted;
        // Releasing the line takes nothing back: an interrupt already taken stays in service and
        // its event is still delivered.
        if (asserted) {
            for (auto& [sysIntr, entry] : entries_) {
                if (entry.irq != irq) continue;
                EvaluateLocked(sysIntr, entry, traces);
            }
        }
    }
    Trace(traces);
}

void InterruptController::Edge(unsigned irq) {
    std::vector<InterruptTrace> traces;
    {
        sim::MutexLock lock(mutex_);
        traces.push_back(InterruptTrace{InterruptTraceKind::Edge, 0, irq, 0});
        for (auto& [sysIntr, entry] : entries_) {
            // Several system interrupts may share one IRQ, and each bound one latches the edge for
            // itself. An edge is not kept for an unbound one.
            if (entry.irq != irq || !entry.bound) continue;
            // The edge is latched, as an edge-detect status bit is, until it can be taken.
            entry.pendingEdge = true;
            // The latch is a single flag, so three edges arriving during service lead to one more
            // firing after Done.
            EvaluateLocked(sysIntr, entry, traces);
        }
    }
    Trace(traces);
}

bool InterruptController::InService(unsigned irq) const {
    sim::MutexLock lock(mutex_);
    for (const auto& [sysIntr, entry] : entries_) {
        if (entry.irq == irq && entry.bound && entry.inService) return true;
    }
    return false;
}

BOOL InterruptController::Initialize(DWORD sysIntr, HANDLE event) {
    if (event == nullptr || event == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<InterruptTrace> traces;
    {
        sim::MutexLock lock(mutex_);
        Entry* entry = EntryLocked(sysIntr, true);
        if (entry == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // A second binding is refused until Disable, so the first event is never silently
        // replaced.
        if (entry->bound) {
            SetLastError(ERROR_BUSY);
            return FALSE;
        }
        entry->event = event;
        entry->bound = true;
        ++entry->generation;
        // Binding starts afresh: a mask set earlier, an old service state and an old edge are
        // dropped, while the counters carry on.
        entry->masked = false;
        entry->inService = false;
        entry->pendingEdge = false;
        traces.push_back(InterruptTrace{InterruptTraceKind::Initialize, sysIntr, entry->irq, 0});
        EvaluateLocked(sysIntr, *entry, traces);
    }
    Trace(traces);
    return TRUE;
}

void InterruptController::Done(DWORD sysIntr) {
    std::vector<InterruptTrace> traces;
    {
        sim::MutexLock lock(mutex_);
        Entry* entry = EntryLocked(sysIntr, false);
        if (entry == nullptr) return;
        ++entry->counters.done;
        traces.push_back(InterruptTrace{InterruptTraceKind::Done, sysIntr, entry->irq, 0});
        entry->inService = false;
        // A line still asserted, or an edge latched during service, fires again right here, so the
        // device must release its line before Done to avoid another event. The Done record
        // precedes that Fire record.
        EvaluateLocked(sysIntr, *entry, traces);
    }
    Trace(traces);
}

void InterruptController::Disable(DWORD sysIntr) {
    std::vector<InterruptTrace> traces;
    {
        sim::MutexLock lock(mutex_);
        Entry* entry = EntryLocked(sysIntr, false);
        if (entry == nullptr) return;
        entry->bound = false;
        entry->event = nullptr;
        // Makes deliveries already queued for the old binding stale.
        ++entry->generation;
        entry->inService = false;
        entry->pendingEdge = false;
        traces.push_back(InterruptTrace{InterruptTraceKind::Disable, sysIntr, entry->irq, 0});
    }
    Trace(traces);
}

void InterruptController::Mask(DWORD sysIntr, bool masked) {
    std::vector<InterruptTrace> traces;
    {
        sim::MutexLock lock(mutex_);
        // Creating the entry lets a static interrupt be masked before it was ever bound.
        Entry* entry = EntryLocked(sysIntr, true);
        if (entry == nullptr) return;
        entry->masked = masked;
        traces.push_back(InterruptTrace{InterruptTraceKind::Mask, sysIntr, entry->irq, masked ? 1u : 0u});
        // Unmasking never re-arms an interrupt still in service; EvaluateLocked checks that.
        if (!masked) {
            EvaluateLocked(sysIntr, *entry, traces);
        }
    }
    Trace(traces);
}

DWORD InterruptController::RequestSysIntr(DWORD irq) {
    std::vector<InterruptTrace> traces;
    DWORD sysIntr = 0;
    {
        sim::MutexLock lock(mutex_);
        // Numbers are not given back: at most 4096 are handed out, 80 to 4175, and asking twice
        // for one IRQ yields two numbers.
        if (irq > kMaxIrq || requested_.size() >= kMaxRequestedSysIntrs) return 0;
        sysIntr = nextRequested_++;
        Entry& entry = entries_[sysIntr];
        entry = Entry{};
        entry.irq = irq;
        requested_.push_back(sysIntr);
        traces.push_back(InterruptTrace{InterruptTraceKind::Request, sysIntr, irq, 0});
    }
    Trace(traces);
    return sysIntr;
}

void InterruptController::SetProcessorMasked(bool masked) {
    std::vector<InterruptTrace> traces;
    {
        sim::MutexLock lock(mutex_);
        processorMasked_ = masked;
        // Lines and edges keep being recorded while the mask is set, so clearing it must evaluate
        // every entry, in ascending system interrupt order.
        if (!masked) {
            for (auto& [sysIntr, entry] : entries_) {
                EvaluateLocked(sysIntr, entry, traces);
            }
        }
    }
    Trace(traces);
}

DWORD InterruptController::IrqOf(DWORD sysIntr) const {
    sim::MutexLock lock(mutex_);
    if (const Entry* entry = FindLocked(sysIntr)) return entry->irq;
    // A static number that was never used has no entry yet, so its IRQ is computed.
    if (IsStaticSysIntr(sysIntr)) return sysIntr - kFirstStaticSysIntr;
    return SYSINTR_UNDEFINED;
}

bool InterruptController::IsBound(DWORD sysIntr) const {
    sim::MutexLock lock(mutex_);
    const Entry* entry = FindLocked(sysIntr);
    return entry != nullptr && entry->bound;
}

bool InterruptController::IsMasked(DWORD sysIntr) const {
    sim::MutexLock lock(mutex_);
    const Entry* entry = FindLocked(sysIntr);
    return entry != nullptr && entry->masked;
}

bool InterruptController::IsInService(DWORD sysIntr) const {
    sim::MutexLock lock(mutex_);
    const Entry* entry = FindLocked(sysIntr);
    return entry != nullptr && entry->bound && entry->inService;
}

bool InterruptController::LineAsserted(unsigned irq) const {
    sim::MutexLock lock(mutex_);
    auto it = lines_.find(irq);
    return it != lines_.end() && it->second.asserted;
}

SysIntrCounters InterruptController::Counters(DWORD sysIntr) const {
    sim::MutexLock lock(mutex_);
    const Entry* entry = FindLocked(sysIntr);
    return entry == nullptr ? SysIntrCounters{} : entry->counters;
}

std::vector<DWORD> InterruptController::RequestedSysIntrs() const {
    sim::MutexLock lock(mutex_);
    return requested_;
}

void InterruptController::SetTracer(std::function<void(const InterruptTrace&)> tracer) {
    Tracer next;
    if (tracer) next = std::make_shared<const std::function<void(const InterruptTrace&)>>(std::move(tracer));
    sim::MutexLock lock(mutex_);
    tracer_ = std::move(next);
}

}  // namespace host

// ---- Platform services ----

BOOL InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID data, DWORD size) {
    (void)data;
    (void)size;
    host::InterruptController& controller = host::InterruptController::Instance();
    // An injected failure returns before the controller is touched, leaving any existing binding
    // as it was.
    if (host::ShouldFail(host::Fault::InterruptInitialize)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return controller.Initialize(sysIntr, event);
}

void InterruptDone(DWORD sysIntr) { host::InterruptController::Instance().Done(sysIntr); }

void InterruptDisable(DWORD sysIntr) { host::InterruptController::Instance().Disable(sysIntr); }

void InterruptMask(DWORD sysIntr, BOOL mask) { host::InterruptController::Instance().Mask(sysIntr, mask != FALSE); }
