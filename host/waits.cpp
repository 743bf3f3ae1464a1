// Waits. A set, a pulse or a thread's end hands itself to the wait-any waiters queued at that
// moment (so a pulse releases exactly the threads already waiting); wait-all waiters are woken to
// look again and take all objects together when every one is signalled (so a pulse, which leaves
// its event non-signalled, never completes a wait-all).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/kernel_objects.h"
#include "host/thread_core.h"

namespace host {

namespace {
// WaitForSingleObject calls this hook; WaitForMultipleObjects does not.
std::atomic<WaitEntryHook> g_waitEntryHook{nullptr};
}  // namespace

void SetWaitEntryHook(WaitEntryHook hook) { g_waitEntryHook.store(hook); }

// Allocated once and never destroyed, so threads still waiting while the process exits have a live
// lock to return to.
sim::Mutex& KernelLock() {
    static sim::Mutex* lock = new sim::Mutex;
    return *lock;
}

// Links both ways: the core finds the waiter to wake it, and the waiter finds each core it must
// leave. A core passed twice to one wait gets two entries with different indexes.
void WaitCore::Enqueue(Waiter* waiter, int index) {
    waiters_.push_back(Entry{waiter, index});
    waiter->objects.push_back(this);
}

// Erases every entry of the waiter, so duplicates go in one call and a second call does nothing.
// The waiter's own objects list stays untouched because callers are iterating over it.
void WaitCore::Remove(Waiter* waiter) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->waiter == waiter) {
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

// Only wakes: wait-all waiters stay queued, and each one retries TryNow itself in WaitOnCores once
// it has the lock.
void WaitCore::NotifyWaitAll() {
    for (const Entry& e : waiters_) {
        if (e.waiter->waitAll) sim::SimClock::Instance().Wake(*e.waiter->thread, e.waiter->seq);
    }
}

// Hands the object to at most limit wait-any waiters in queue order and returns how many got it.
// With A (any), B (all), C (any) and limit 2, A is erased at i = 0, B moves to 0 and is skipped,
// and C is released at i = 1.
std::size_t WaitCore::ReleaseWaiters(std::size_t limit) {
    std::size_t released = 0;
    for (std::size_t i = 0; i < waiters_.size() && released < limit;) {
        Waiter* w = waiters_[i].waiter;
        if (w->waitAll) {
            ++i;
            continue;
        }
        // Set before the wake and under the kernel lock; WaitOnCores turns this index into its
        // return value.
        w->satisfied = waiters_[i].index;
        for (WaitCore* core : w->objects) core->Remove(w);  // also drops entry i here
        // The waiter is now off every queue, so no other object can satisfy it too, and
        // WaitOnCores can return without calling Unregister.
        w->objects.clear();
        sim::SimClock::Instance().Wake(*w->thread, w->seq);
        ++released;
    }
    NotifyWaitAll();
    return released;
}

namespace {

void Unregister(Waiter& w) TEVO_REQUIRES(KernelLock()) {
    for (WaitCore* core : w.objects) core->Remove(&w);
    w.objects.clear();
}

DWORD TryNow(const std::vector<std::shared_ptr<WaitCore>>& cores, bool waitAll) TEVO_REQUIRES(KernelLock()) {
    if (!waitAll) {
        for (std::size_t i = 0; i < cores.size(); ++i) {
            if (cores[i]->Signalled()) {
                cores[i]->Acquire();
                // The lowest signalled index wins and only that object is acquired: with objects 1
                // and 2 signalled, 1 is taken and 2 keeps its state.
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        return WAIT_TIMEOUT;
    }
    // Every object is checked before the first Acquire, so a failed attempt takes nothing.
    for (const auto& core : cores) {
        if (!core->Signalled()) return WAIT_TIMEOUT;
    }
    for (const auto& core : cores) core->Acquire();
    return WAIT_OBJECT_0;
}

}  // namespace

void RequireClockThread(const ThreadCore& self, const char* what) {
    if (self.sim) return;
    std::fprintf(stderr, "tevo host: %s on the clock's scheduler thread would stop the clock\n", what);
    std::abort();
}

bool ParkLocked(sim::UniqueLock& lock, ThreadCore& self, const sim::WaitInfo& info,
                std::optional<sim::SimClock::time_point> deadline) {
    RequireClockThread(self, info.what);
    sim::SimClock& clock = sim::SimClock::Instance();
    // The wait begins while the lock is still held, so a waker that takes the lock after the
    // unlock finds it already numbered.
    const std::uint64_t seq = clock.BeginWait(*self.sim, info, deadline);
    // Held again on return, as the annotation says; only the park itself is outside it. Through
    // Native(), as the caller's lock is not one the analysis tracks here.
    lock.Native().unlock();
    const bool timedOut = clock.Park(*self.sim, seq);
    lock.Native().lock();
    return timedOut;
}

// Needs at least one core, since cores.front() is read below. The caller's shared pointers keep
// the cores alive while the waiter holds raw pointers to them. The handle serves only to describe
// the wait.
DWORD WaitOnCores(const std::vector<std::shared_ptr<WaitCore>>& cores, bool waitAll, DWORD milliseconds,
                  HANDLE handle) {
    sim::SimClock& clock = sim::SimClock::Instance();
    ThreadCore& self = CurrentThread();
    sim::UniqueLock lock(KernelLock());
    TerminationPointLocked(lock);
    DWORD result = TryNow(cores, waitAll);
    // A zero timeout is a poll: it returns here without queueing, and so never reaches the
    // scheduler-thread check.
    if (result != WAIT_TIMEOUT || milliseconds == 0) return result;

    Waiter w;
    w.thread = self.sim.get();
    w.waitAll = waitAll;
    // The lock is held from the failed TryNow until the wait has its number, so no signal can slip
    // in between. The waiter lives on this stack and must be off every queue before the function
    // returns.
    for (std::size_t i = 0; i < cores.size(); ++i) cores[i]->Enqueue(&w, static_cast<int>(i));
    std::optional<sim::SimClock::time_point> deadline;
    // INFINITE leaves the deadline empty, which also disables the timeout check in the loop.
    if (milliseconds != INFINITE) deadline = clock.Now() + std::chrono::milliseconds(milliseconds);
    const sim::WaitInfo info{cores.size() == 1 ? "WaitForSingleObject"
                             : waitAll          ? "WaitForMultipleObjects (all)"
                                                : "WaitForMultipleObjects",
                             cores.front().get(), reinterpret_cast<std::uintptr_t>(handle)};
    for (;;) {
        if (w.satisfied >= 0) {
            result = WAIT_OBJECT_0 + static_cast<DWORD>(w.satisfied);
            break;
        }
        if (self.terminateRequested) {
            // Dequeued first, so that a thread about to park for termination is not handed an
            // object.
            Unregister(w);
            TerminationPointLocked(lock);  // parks
        }
        if (waitAll) {
            result = TryNow(cores, true);
            if (result != WAIT_TIMEOUT) {
                Unregister(w);
                break;
            }
        }
        // Tested after the hand-over and the wait-all attempt, so an object obtained right at the
        // deadline counts as success, not as a timeout.
        if (deadline && clock.Now() >= *deadline) {
            Unregister(w);
            result = WAIT_TIMEOUT;
            break;
        }
        RequireClockThread(self, info.what);
        // Wakers read the wait's number under the lock; the waiter parks on its own copy.
        const std::uint64_t seq = clock.BeginWait(*self.sim, info, deadline);
        w.seq = seq;
        lock.unlock();
        clock.Park(*self.sim, seq);
        lock.lock();
    }
    TerminationPointLocked(lock);  // a suspension that came during the wait takes effect now
    return result;
}

// The current-thread pseudo-handle is answered directly, without a handle lookup. Null means the
// handle gives no waitable object, which the wait functions report as ERROR_INVALID_HANDLE.
std::shared_ptr<WaitCore> WaitCoreOf(HANDLE handle) {
    if (handle == GetCurrentThread()) return CurrentThreadShared();
    HandleRef ref(handle);
    auto* object = ref.as<WaitableObject>();
    return object != nullptr ? object->Core() : nullptr;
}

std::size_t WaitingThreadCount(HANDLE object) {
    auto core = WaitCoreOf(object);
    if (!core) return 0;
    sim::MutexLock lock(KernelLock());
    return core->WaiterCount();
}

}  // namespace host

using namespace host;

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // Loaded once, so the pointer tested is the pointer called even if the hook is replaced
    // meanwhile. It runs before the termination point and the injected fault, and so sees calls
    // that fail as well.
    if (WaitEntryHook hook = g_waitEntryHook.load()) hook(object, milliseconds);
    TerminationPoint();
    if (ShouldFail(Fault::Wait)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto core = WaitCoreOf(object);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitOnCores({core}, false, milliseconds, object);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
    TerminationPoint();
    constexpr DWORD kMaximumWaitObjects = 64;
    if (count == 0 || count > kMaximumWaitObjects || objects == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<WaitCore>> cores;
    cores.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        // All handles are resolved before any waiting starts, so one bad handle fails the call
        // with no object acquired.
        auto core = WaitCoreOf(objects[i]);
        if (!core) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        cores.push_back(std::move(core));
    }
    return WaitOnCores(cores, waitAll != FALSE, milliseconds, objects[0]);
}

namespace host {
namespace {

// Reports of a stalled simulation name what a kernel wait is on.
std::string DescribeWait(const sim::WaitInfo& wait) {
    if (wait.handle == 0) return "";
    HandleRef ref(reinterpret_cast<HANDLE>(wait.handle));
    // A handle that no longer resolves gives an empty description.
    if (!ref) return "";
    char handle[32];
    std::snprintf(handle, sizeof(handle), " (handle 0x%" PRIxPTR ")", wait.handle);
    const std::string what = ref.get()->Describe();
    // For handle value 44 the suffix is " (handle 0x2c)"; an object without a description gets no
    // suffix either.
    return what.empty() ? "" : what + handle;
}

// The comma expression installs the describer during static initialization; the variable exists
// only to run it.
[[maybe_unused]] const bool g_describerInstalled = (sim::SimClock::Instance().SetWaitDescriber(DescribeWait), true);

}  // namespace
}  // namespace host
