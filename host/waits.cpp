// Waits. A set, a pulse or a thread's end hands itself to the wait-any waiters queued at that
// moment (so a pulse releases exactly the threads already waiting); wait-all waiters are woken to
// look again and take all objects together when every one is signalled (so a pulse, which leaves
// its event non-signalled, never completes a wait-all).
#include <atomic>
#include <chrono>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"
#include "host/thread_core.h"

namespace host {

namespace {
std::atomic<WaitEntryHook> g_waitEntryHook{nullptr};
}  // namespace

void SetWaitEntryHook(WaitEntryHook hook) { g_waitEntryHook.store(hook); }

std::mutex& KernelLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

void WaitCore::Enqueue(Waiter* waiter, int index) {
    waiters_.push_back(Entry{waiter, index});
    waiter->objects.push_back(this);
}

void WaitCore::Remove(Waiter* waiter) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->waiter == waiter) {
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

void WaitCore::NotifyWaitAll() {
    for (const Entry& e : waiters_) {
        if (e.waiter->waitAll) e.waiter->cv->notify_all();
    }
}

std::size_t WaitCore::ReleaseWaiters(std::size_t limit) {
    std::size_t released = 0;
    for (std::size_t i = 0; i < waiters_.size() && released < limit;) {
        Waiter* w = waiters_[i].waiter;
        if (w->waitAll) {
            ++i;
            continue;
        }
        w->satisfied = waiters_[i].index;
        for (WaitCore* core : w->objects) core->Remove(w);  // also drops entry i here
        w->objects.clear();
        w->cv->notify_all();
        ++released;
    }
    NotifyWaitAll();
    return released;
}

namespace {

void Unregister(Waiter& w) {
    for (WaitCore* core : w.objects) core->Remove(&w);
    w.objects.clear();
}

DWORD TryNow(const std::vector<std::shared_ptr<WaitCore>>& cores, bool waitAll) {
    if (!waitAll) {
        for (std::size_t i = 0; i < cores.size(); ++i) {
            if (cores[i]->Signalled()) {
                cores[i]->Acquire();
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        return WAIT_TIMEOUT;
    }
    for (const auto& core : cores) {
        if (!core->Signalled()) return WAIT_TIMEOUT;
    }
    for (const auto& core : cores) core->Acquire();
    return WAIT_OBJECT_0;
}

}  // namespace

DWORD WaitOnCores(const std::vector<std::shared_ptr<WaitCore>>& cores, bool waitAll, DWORD milliseconds) {
    ThreadCore& self = CurrentThread();
    std::unique_lock<std::mutex> lock(KernelLock());
    TerminationPointLocked(lock);
    DWORD result = TryNow(cores, waitAll);
    if (result != WAIT_TIMEOUT || milliseconds == 0) return result;

    Waiter w;
    w.cv = &self.cv;
    w.waitAll = waitAll;
    for (std::size_t i = 0; i < cores.size(); ++i) cores[i]->Enqueue(&w, static_cast<int>(i));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (w.satisfied >= 0) {
            result = WAIT_OBJECT_0 + static_cast<DWORD>(w.satisfied);
            break;
        }
        if (self.terminateRequested) {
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
        if (milliseconds == INFINITE) {
            self.cv.wait(lock);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            Unregister(w);
            result = WAIT_TIMEOUT;
            break;
        } else {
            self.cv.wait_until(lock, deadline);
        }
    }
    TerminationPointLocked(lock);  // a suspension that came during the wait takes effect now
    return result;
}

std::shared_ptr<WaitCore> WaitCoreOf(HANDLE handle) {
    if (handle == GetCurrentThread()) return CurrentThreadShared();
    HandleRef ref(handle);
    auto* object = ref.as<WaitableObject>();
    return object != nullptr ? object->Core() : nullptr;
}

std::size_t WaitingThreadCount(HANDLE object) {
    auto core = WaitCoreOf(object);
    if (!core) return 0;
    std::lock_guard<std::mutex> lock(KernelLock());
    return core->WaiterCount();
}

}  // namespace host

using namespace host;

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    if (WaitEntryHook hook = g_waitEntryHook.load()) hook(object, milliseconds);
    TerminationPoint();
    auto core = WaitCoreOf(object);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitOnCores({core}, false, milliseconds);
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
        auto core = WaitCoreOf(objects[i]);
        if (!core) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        cores.push_back(std::move(core));
    }
    return WaitOnCores(cores, waitAll != FALSE, milliseconds);
}
