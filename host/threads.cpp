// Threads. TerminateThread cannot stop a Linux thread from outside, and unwinding or jumping off
// its stack would skip the destructors of whatever it holds (and leak it under LeakSanitizer). So a
// terminated thread is ended cooperatively: its handle is signalled at once with the given exit
// code, a wait or sleep it is blocked in is woken, and the next time it enters a kernel service it
// is parked for good in pause(), holding its stack and everything on it. A thread terminated before
// it started never runs its body and ends normally. SuspendThread works the same way: a running
// thread stops at its next kernel-service entry until resumed. Threads are detached; their handle,
// not a join, tells when they have ended. The requested stack size is ignored (sanitizers need the
// default).
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/kernel_objects.h"
#include "host/thread_core.h"

namespace host {
namespace {

const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
constexpr DWORD kMaxSuspendCount = 127;
constexpr int kPriorityErrorReturn = 0x7FFFFFFF;

// Created and adopted threads draw their ids from this one counter.
std::atomic<DWORD> g_nextThreadId{0x100};
std::atomic<std::size_t> g_parked{0};

// The thread's own reference to its core, set by ThreadMain or on first use by
// CurrentThreadShared. It keeps the core alive after the handles to it are closed.
thread_local std::shared_ptr<ThreadCore> t_self;

class ThreadHandle : public WaitableObject {
public:
    explicit ThreadHandle(std::shared_ptr<ThreadCore> core) : core_(std::move(core)) {}
    std::shared_ptr<WaitCore> Core() const override { return core_; }
    const std::shared_ptr<ThreadCore>& Thread() const { return core_; }
    std::string Describe() const override {
        char text[48];
        std::snprintf(text, sizeof(text), "the end of thread 0x%X", core_->id);
        return core_->sim ? text + std::string(" (") + core_->sim->Name() + ")" : text;
    }

private:
    std::shared_ptr<ThreadCore> core_;
};

// Lets go of KernelLock for good: the thread never returns into the code that held it. Through
// Native(), as the caller's lock is not one the analysis tracks here.
[[noreturn]] void Park(sim::UniqueLock& lock, ThreadCore& self) TEVO_REQUIRES(KernelLock()) {
    self.parked = true;
    ++g_parked;
    lock.Native().unlock();
    sim::SimClock::Instance().Retire();  // no longer part of the simulation
    for (;;) ::pause();
}

// "thread 0x104 (Symbol)" when the start routine has a name the loader knows.
std::string ThreadName(DWORD id, LPTHREAD_START_ROUTINE start) {
    char text[64];
    std::snprintf(text, sizeof(text), "thread 0x%X", id);
    std::string name = text;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(start), &info) != 0 && info.dli_sname != nullptr) {
        name += std::string(" (") + info.dli_sname + ")";
    }
    return name;
}

void WakeThreadLocked(ThreadCore& core) TEVO_REQUIRES(KernelLock()) {
    if (core.sim) sim::SimClock::Instance().Wake(*core.sim);
}

void Finish(ThreadCore& core, DWORD exitCode) TEVO_EXCLUDES(KernelLock()) {
    {
        sim::MutexLock lock(KernelLock());
        if (!core.done) {
            core.done = true;
            core.exitCode = exitCode;
        }
        core.ReleaseWaiters(static_cast<std::size_t>(-1));
    }
    sim::SimClock::FlushWakesUnlessDeferred();
}

void* ThreadMain(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadCore>*>(arg);
    t_self = std::move(*holder);
    delete holder;
    ThreadCore& self = *t_self;
    sim::SimClock::Instance().Attach(self.sim);
    sim::SimClock::DeferWakesOnThisThread();
    {
        sim::UniqueLock lock(KernelLock());
        while (self.suspendCount > 0 && !self.terminateRequested) {
            ParkLocked(lock, self, sim::WaitInfo{"created suspended"}, std::nullopt);
        }
        if (self.terminateRequested) return nullptr;  // never started: ends for real
        self.started = true;
    }
    DWORD code = self.start(self.parameter);
    Finish(self, code);
    return nullptr;
}

}  // namespace

ThreadCore& CurrentThread() { return *CurrentThreadShared(); }

bool CurrentThreadMayBeStopped() { return t_self != nullptr && t_self->created; }

std::shared_ptr<ThreadCore> CurrentThreadShared() {
    if (!t_self) {
        auto core = std::make_shared<ThreadCore>(g_nextThreadId++, false);
        core->sim = sim::SimClock::Instance().SelfShared();
        t_self = std::move(core);
    }
    return t_self;
}

// Null when the handle does not refer to a ThreadHandle. The returned reference keeps the core
// usable after ref is gone.
std::shared_ptr<ThreadCore> ThreadCoreOf(HANDLE handle) {
    if (handle == kCurrentThreadPseudo) return CurrentThreadShared();
    HandleRef ref(handle);
    auto* thread = ref.as<ThreadHandle>();
    return thread != nullptr ? thread->Thread() : nullptr;
}

void TerminationPoint() {
    // A thread takes part in the simulation from its first kernel service on.
    ThreadCore* self = t_self != nullptr ? t_self.get() : CurrentThreadShared().get();
    if (!self->attention.load(std::memory_order_acquire)) return;
    sim::UniqueLock lock(KernelLock());
    TerminationPointLocked(lock);
}

void TerminationPointLocked(sim::UniqueLock& lock) {
    ThreadCore& self = CurrentThread();
    for (;;) {
        if (self.terminateRequested) Park(lock, self);
        if (self.suspendCount > 0) {
            self.heldSuspended = true;
            ParkLocked(lock, self, sim::WaitInfo{"suspended (SuspendThread)"}, std::nullopt);
            self.heldSuspended = false;
            continue;
        }
        return;
    }
}

bool TerminationRequested() {
    ThreadCore* self = t_self.get();
    if (self == nullptr || !self->attention.load(std::memory_order_acquire)) return false;
    sim::MutexLock lock(KernelLock());
    return self->terminateRequested;
}

std::size_t ParkedThreadCount() { return g_parked.load(); }

bool ThreadIsHeldSuspended(HANDLE thread) {
    auto core = ThreadCoreOf(thread);
    if (!core) return false;
    sim::MutexLock lock(KernelLock());
    return core->heldSuspended;
}

bool ThreadIsParked(HANDLE thread) {
    auto core = ThreadCoreOf(thread);
    if (!core) return false;
    sim::MutexLock lock(KernelLock());
    return core->parked;
}

}  // namespace host

using namespace host;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    TerminationPoint();
    if (ShouldFail(Fault::ThreadCreation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD suspendCount = (creationFlags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    auto core = std::make_shared<ThreadCore>(g_nextThreadId++, true, start, parameter, suspendCount);
    if (suspendCount > 0) core->attention = true;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // On the clock before it starts, so that time cannot pass before it runs.
    core->sim = sim::SimClock::Instance().Prepare(ThreadName(core->id, start));
    auto* holder = new std::shared_ptr<ThreadCore>(core);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ThreadMain, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        sim::SimClock::Instance().Abandon(core->sim);
        delete holder;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = core->id;
    return RegisterHandle(new ThreadHandle(core));
}

DWORD ResumeThread(HANDLE thread) {
    TerminationPoint();
    auto core = ThreadCoreOf(thread);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD previous;
    {
        sim::MutexLock lock(KernelLock());
        previous = core->suspendCount;
        if (previous > 0 && --core->suspendCount == 0) {
            if (!core->terminateRequested) core->attention = false;
            WakeThreadLocked(*core);
        }
    }
    sim::SimClock::FlushWakesUnlessDeferred();
    return previous;
}

DWORD SuspendThread(HANDLE thread) {
    auto core = ThreadCoreOf(thread);
    if (!core || !core->created) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD previous;
    {
        sim::MutexLock lock(KernelLock());
        previous = core->suspendCount;
        if (previous >= kMaxSuspendCount) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0xFFFFFFFFu;
        }
        if (!core->done) {
            ++core->suspendCount;
            core->attention = true;
        }
    }
    TerminationPoint();  // suspending oneself takes effect at once
    return previous;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto core = ThreadCoreOf(thread);
    if (!core || !core->created) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        sim::MutexLock lock(KernelLock());
        if (core->done) return TRUE;
        core->done = true;
        core->exitCode = exitCode;
        core->terminateRequested = true;
        core->attention = true;
        core->ReleaseWaiters(static_cast<std::size_t>(-1));
        WakeThreadLocked(*core);  // wakes its own wait, sleep or start
    }
    sim::SimClock::FlushWakesUnlessDeferred();
    if (core.get() == t_self.get()) TerminationPoint();
    return TRUE;
}

void ExitThread(DWORD exitCode) {
    // Records the code and releases waiters before the unwinding starts, so a waiter may continue
    // while destructors still run.
    Finish(CurrentThread(), exitCode);
    // Unwinds the thread's stack (running destructors) and ends it.
    pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto core = ThreadCoreOf(thread);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    sim::MutexLock lock(KernelLock());
    *exitCode = core->done ? core->exitCode : STILL_ACTIVE;
    return TRUE;
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudo; }

DWORD GetCurrentThreadId() { return CurrentThread().id; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL CeSetThreadPriority(HANDLE thread, int priority) {
    auto core = ThreadCoreOf(thread);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (priority < 0 || priority > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    sim::MutexLock lock(KernelLock());
    core->priority = priority;
    return TRUE;
}

int CeGetThreadPriority(HANDLE thread) {
    auto core = ThreadCoreOf(thread);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kPriorityErrorReturn;
    }
    sim::MutexLock lock(KernelLock());
    return core->priority;
}

void Sleep(DWORD milliseconds) {
    sim::SimClock& clock = sim::SimClock::Instance();
    ThreadCore& self = CurrentThread();
    sim::UniqueLock lock(KernelLock());
    TerminationPointLocked(lock);
    if (milliseconds == 0) {
        lock.unlock();
        sched_yield();
        return;
    }
    std::optional<sim::SimClock::time_point> deadline;
    if (milliseconds != INFINITE) deadline = clock.Now() + std::chrono::milliseconds(milliseconds);
    while (!self.terminateRequested) {
        if (deadline && clock.Now() >= *deadline) break;
        ParkLocked(lock, self, sim::WaitInfo{"Sleep"}, deadline);
    }
    TerminationPointLocked(lock);
}
