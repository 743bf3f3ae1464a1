/*
 * Runs threads through the platform calls and checks exit codes, suspension, priorities,
 * termination and the simulated clock beneath them. Tests steer their threads with events and poll
 * with WaitUntil; the long timeouts are upper limits in simulated time, not delays. Thread bodies
 * are plain functions, so they get their state through the one pointer parameter or through the
 * globals here, which the tests that check them reset first. Where that pointer leads to a local
 * of the test, the thread has to be finished or parked before the test returns. The last test runs
 * in a child process, because it is about how a process ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <thread>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"
#include "tests/host/test_util.h"
#include "sim/sim_thread.h"
#include "tests/support/death_tests.h"

using hosttest::WaitUntil;

namespace {

std::atomic<int> g_ran{0};

// The parameter carries a number instead of an address: 7 passed as a pointer comes back as exit
// code 7. The counter shows whether the body ran at all.
DWORD ReturnParameter(LPVOID p) {
    ++g_ran;
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p));
}

TEST(Threads, ExitCodeIsTheReturnValueAndTheHandleIsSignalledAtTheEnd) {
    // Holds the thread in its body, so the checks on a running thread cannot race with its end.
    // The event is manual-reset and starts unset.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Ctx {
        HANDLE release;
    } ctx{release};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            WaitForSingleObject(static_cast<Ctx*>(p)->release, INFINITE);
            return 1234;
        },
        &ctx, 0, nullptr);
    ASSERT_NE(t, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A timeout of 0 only looks at the state and does not wait.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 1234u);
    CloseHandle(t);
    CloseHandle(release);
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
    g_ran = 0;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(7), CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    // Held while suspended (a bounded check that nothing happens).
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    EXPECT_EQ(g_ran.load(), 0);
    // Both calls return the count from before the change. Created suspended means 1, this call
    // returns 1 and makes it 2, and the first resume returns 2 and leaves 1, so the thread is
    // still held. Only the second resume reaches 0 and lets it run.
    EXPECT_EQ(SuspendThread(t), 1u);  // now 2
    EXPECT_EQ(ResumeThread(t), 2u);
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(g_ran.load(), 1);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    // The count is 0 by now, which is a valid answer. Failure would be 0xFFFFFFFF.
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);
}

TEST(Threads, BadHandlesFail) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Null, a number expected to match no handle, and a live handle of the wrong kind, since an
    // event is not a thread.
    for (HANDLE h : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x88), ev}) {
        EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(SuspendThread(h), 0xFFFFFFFFu);
        EXPECT_FALSE(TerminateThread(h, 1));
        DWORD code;
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_FALSE(CeSetThreadPriority(h, 10));
    }
    // A real thread handle, so that only the null result pointer can be at fault in the next call.
    HANDLE t = CreateThread(nullptr, 0, ReturnParameter, nullptr, 0, nullptr);
    EXPECT_FALSE(GetExitCodeThread(t, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    CloseHandle(t);
    InitializeCriticalSection(nullptr);  // no crash
    EnterCriticalSection(nullptr);
    LeaveCriticalSection(nullptr);
    EXPECT_FALSE(TryEnterCriticalSection(nullptr));
    DeleteCriticalSection(nullptr);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(ev);
}

// Records that its destructor ran, which shows that the stack was unwound. The flag has to outlive
// the object, so the test points it at a global.
struct DestructorFlag {
    std::atomic<bool>* flag;
    ~DestructorFlag() { *flag = true; }
};
std::atomic<bool> g_destroyed{false};
std::atomic<bool> g_afterExit{false};

// Puts a call frame between the thread body and ExitThread, so the unwinding has to pass through
// more than one function.
void ExitFromDeepInside() { ExitThread(42); }

TEST(Threads, ExitThreadEndsTheThreadWithItsCodeAndUnwinds) {
    g_destroyed = false;
    g_afterExit = false;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            DestructorFlag guard{&g_destroyed};
            ExitFromDeepInside();
            g_afterExit = true;
            return 1;
        },
        nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 42u);
    // Polled, so the test does not depend on the destructors having finished by the time the
    // handle is signalled.
    EXPECT_TRUE(WaitUntil([] { return g_destroyed.load(); }));
    EXPECT_FALSE(g_afterExit.load());
    CloseHandle(t);
}

TEST(Threads, PriorityIsRecordedAndReadableBack) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Starts suspended, so the priorities set from outside are in place before the body reads its
    // own. The last accepted one is 255, which the thread returns as its exit code.
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            // The pseudo-handle names the calling thread.
            int before = CeGetThreadPriority(GetCurrentThread());
            CeSetThreadPriority(GetCurrentThread(), 200);
            WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
            return static_cast<DWORD>(before);
        },
        release, CREATE_SUSPENDED, nullptr);
    EXPECT_EQ(CeGetThreadPriority(t), THREAD_PRIORITY_NORMAL_256);
    for (int p : {0, 103, 255}) {
        EXPECT_TRUE(CeSetThreadPriority(t, p));
        EXPECT_EQ(CeGetThreadPriority(t), p);
    }
    // Just outside the range of 0 to 255 on either side. A refused value leaves the last good one
    // in force.
    for (int bad : {-1, 256}) {
        EXPECT_FALSE(CeSetThreadPriority(t, bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(CeGetThreadPriority(t), 255);
    }
    ResumeThread(t);
    // The thread sets 200 on itself through the pseudo-handle, and seeing it through t shows that
    // both name the same thread. The thread then waits on the release event, so it is still alive
    // at this point.
    ASSERT_TRUE(WaitUntil([&] { return CeGetThreadPriority(t) == 200; }));
    SetEvent(release);
    WaitForSingleObject(t, 20000);
    DWORD before = 0;
    GetExitCodeThread(t, &before);
    EXPECT_EQ(before, 255u);
    CloseHandle(t);
    CloseHandle(release);
}

TEST(Threads, IdsAreDistinctPerThread) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    std::atomic<DWORD> other{0};
    DWORD reported = 0;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            static_cast<std::atomic<DWORD>*>(p)->store(GetCurrentThreadId());
            return 0;
        },
        &other, 0, &reported);
    // The thread writes to a local of this test, so the wait is needed for more than the
    // comparison.
    WaitForSingleObject(t, 20000);
    EXPECT_EQ(other.load(), reported);
    EXPECT_NE(reported, mine);
    EXPECT_NE(GetCurrentProcessId(), 0u);
    CloseHandle(t);
}

// ---- TerminateThread ----

struct LoopCtx {
    // Set by the thread as its first act, so the test terminates a thread that has entered its
    // body.
    HANDLE started;
    HANDLE block;  // never set while the thread lives
    // Rises once per round of a loop. A number that stands still shows that the thread has
    // stopped.
    std::atomic<int> iterations{0};
};

DWORD SleepForever(LPVOID p) {
    auto* ctx = static_cast<LoopCtx*>(p);
    SetEvent(ctx->started);
    for (;;) {
        ++ctx->iterations;
        Sleep(1);
    }
}

// The wait sits in a loop so that a wake-up cannot go unnoticed: if the thread came back after the
// event is set, the counter would rise.
DWORD BlockForever(LPVOID p) {
    auto* ctx = static_cast<LoopCtx*>(p);
    SetEvent(ctx->started);
    for (;;) {
        ++ctx->iterations;
        WaitForSingleObject(ctx->block, INFINITE);
    }
}

// Does not count, so for this body the counter is 0 before and after the termination.
DWORD SleepInfinite(LPVOID p) {
    SetEvent(static_cast<LoopCtx*>(p)->started);
    Sleep(INFINITE);
    return 0;
}

// Takes a new thread through a sleep, an event and its exit. If the terminated thread had kept a
// lock that these calls need, the waits here would not succeed.
void ExpectKernelStillHealthy() {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(1);
            SetEvent(static_cast<HANDLE>(p));
            return 5;
        },
        ev, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(ev);
}

// One thread body to terminate. The flag tells the test whether the body waits on the block event,
// in which case the number of waiters on it can be checked.
struct TerminateCase {
    const char* name;
    LPTHREAD_START_ROUTINE body;
    bool blocksOnEvent;
};

// Found by gtest through argument-dependent lookup, so a failing case is printed by name and not
// as raw bytes.
void PrintTo(const TerminateCase& c, std::ostream* os) { *os << c.name; }

class TerminateTest : public ::testing::TestWithParam<TerminateCase> {};

TEST_P(TerminateTest, ThreadStopsForGoodAndItsHandleIsSignalled) {
    LoopCtx ctx;
    ctx.started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ctx.block = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, GetParam().body, &ctx, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(ctx.started, 20000), WAIT_OBJECT_0);
    HANDLE waited = nullptr;
    if (GetParam().blocksOnEvent) {
        waited = ctx.block;
        // The started event is set before the body begins to wait, so the test has to poll until
        // the thread is really counted as a waiter.
        ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(waited) == 1; }));
    }
    // Taken as a baseline, so threads that earlier tests left parked do not matter.
    std::size_t parkedBefore = host::ParkedThreadCount();

    EXPECT_TRUE(TerminateThread(t, 77));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // at once
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 77u);
    // The handle is signalled at once, but the thread itself stops a little later, so this is
    // polled. Only after it may the counter be read as final.
    ASSERT_TRUE(WaitUntil([&] { return host::ThreadIsParked(t); }));
    EXPECT_EQ(host::ParkedThreadCount(), parkedBefore + 1);
    if (waited != nullptr) {
        // A terminated thread must not stay in the list of waiters, where it could be picked for a
        // wake-up that it can no longer use.
        EXPECT_EQ(host::WaitingThreadCount(waited), 0u);
    }

    // It does not run again, even when what it waited for happens.
    if (waited != nullptr) SetEvent(waited);
    int frozen = ctx.iterations.load();
    Sleep(30);
    EXPECT_EQ(ctx.iterations.load(), frozen);
    EXPECT_TRUE(TerminateThread(t, 99));  // already ended: the code stays
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 77u);

    ExpectKernelStillHealthy();
    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(ctx.block);
    CloseHandle(ctx.started);
}

// The last argument names each test after its case. gtest allows only letters, digits and
// underscores there, so the case names have no spaces.
INSTANTIATE_TEST_SUITE_P(Threads, TerminateTest,
                         ::testing::Values(TerminateCase{"LoopingOnSleep", SleepForever, false},
                                           TerminateCase{"BlockedInAWait", BlockForever, true},
                                           TerminateCase{"InAnInfiniteSleep", SleepInfinite, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Threads, RunningThreadIsSuspendedAtItsNextKernelEntryUntilResumed) {
    struct Ctx {
        std::atomic<int> iterations{0};
        std::atomic<bool> stop{false};
    } ctx;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Ctx*>(p);
            while (!c->stop) {
                ++c->iterations;
                Sleep(1);
            }
            return 0;
        },
        &ctx, 0, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ctx.iterations.load() > 2; }));
    EXPECT_EQ(SuspendThread(t), 0u);
    // SuspendThread returns while the thread may still be running towards its next kernel entry,
    // here the Sleep in its loop. Reading the counter before the thread is held could miss one
    // more round.
    ASSERT_TRUE(WaitUntil([&] { return host::ThreadIsHeldSuspended(t); }));
    int held = ctx.iterations.load();
    EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
    EXPECT_EQ(ctx.iterations.load(), held);
    EXPECT_EQ(ResumeThread(t), 1u);
    ASSERT_TRUE(WaitUntil([&] { return ctx.iterations.load() > held; }));
    ctx.stop = true;
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    CloseHandle(t);
}

TEST(Threads, TerminatedBeforeItStartedNeverRuns) {
    g_ran = 0;
    HANDLE t = CreateThread(nullptr, 0, ReturnParameter, nullptr, CREATE_SUSPENDED, nullptr);
    EXPECT_TRUE(TerminateThread(t, 3));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    // Termination does not touch the suspend count, so the resume still returns 1. It lets the
    // thread come to its end without entering the body.
    EXPECT_EQ(ResumeThread(t), 1u);
    Sleep(20);
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_FALSE(host::ThreadIsParked(t));  // it ended for real
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 3u);
    CloseHandle(t);
}

TEST(Threads, ThreadCanTerminateItself) {
    g_afterExit = false;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            TerminateThread(GetCurrentThread(), 9);
            g_afterExit = true;
            return 0;
        },
        nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    // A thread that terminates itself is parked inside the call, so the line after it never runs.
    // ExitThread, by contrast, unwinds the stack.
    ASSERT_TRUE(WaitUntil([&] { return host::ThreadIsParked(t); }));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 9u);
    EXPECT_FALSE(g_afterExit.load());
    CloseHandle(t);
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(20);
            SetEvent(static_cast<HANDLE>(p));
            return 0;
        },
        done, 0, nullptr);
    // Closed while the thread is likely still in its sleep. The event it sets afterwards shows
    // that it does not need the handle to go on.
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
    CloseHandle(done);
}

TEST(Threads, WaitOnAThreadHandleAmongEvents) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Suspended, so the thread cannot end before the waiter is registered on it.
    HANDLE t = CreateThread(nullptr, 0, ReturnParameter, nullptr, CREATE_SUSPENDED, nullptr);
    HANDLE list[2] = {ev, t};
    std::atomic<DWORD> result{0xDEAD};
    sim::Thread waiter("waiter", [&] { result = WaitForMultipleObjects(2, list, FALSE, 20000); });
    ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(t) == 1; }));
    ResumeThread(t);
    // Joined before the result is read and before the handles and the list it uses go away.
    waiter.join();
    // The thread is the second entry of the list, index 1. The event at index 0 is never set.
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
    CloseHandle(t);
    CloseHandle(ev);
}

// A sim::Thread's join holds simulated time until the joined thread has fully exited: a thread
// that joins, then tells another that waits with a far deadline, does so at the same simulated
// time. Repeated, because the exit is short.
TEST(SimThreads, JoinLetsNoTimePassWhileTheJoinedThreadExits) {
    for (int round = 0; round < 200; ++round) {
        std::mutex mutex;
        sim::ClockCondition told;
        bool joined = false;
        const auto start = hosttest::Now();
        sim::Thread joiner("joiner", [&] {
            sim::Thread("short", [] {}).join();
            // The flag changes under the mutex, so the notification cannot fall between the
            // waiter's check and its sleep.
            std::lock_guard<std::mutex> lock(mutex);
            joined = true;
            told.NotifyAll();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            // If simulated time were free to run while the short thread exits, it could move on
            // towards this deadline of 10 seconds, and the check below would no longer find 0.
            ASSERT_TRUE(told.WaitFor(lock, std::chrono::seconds(10), [&] { return joined; })) << "round " << round;
        }
        ASSERT_EQ(hosttest::MsSince(start), 0) << "round " << round;
        joiner.join();
    }
}

TEST(Time, TickCountIsMonotonicAndSleepLastsAtLeastItsTime) {
    DWORD t0 = GetTickCount();
    auto start = hosttest::Now();
    Sleep(30);
    long long took = hosttest::MsSince(start);
    DWORD t1 = GetTickCount();
    // Simulated time: a sleep takes exactly its time.
    EXPECT_EQ(took, 30);
    // The unsigned difference is right even if the counter wraps past 2^32 between the two
    // readings.
    EXPECT_EQ(t1 - t0, 30u);
    DWORD prev = GetTickCount();
    for (int i = 0; i < 1000; ++i) {
        DWORD now = GetTickCount();
        EXPECT_GE(now - prev, 0u);
        // A step back by 1 would wrap to 0xFFFFFFFF, far above this limit, so a small step
        // backwards shows up as a huge one forwards.
        ASSERT_LT(now - prev, 0x80000000u);  // never goes backwards
        prev = now;
    }
    Sleep(0);
}

// A thread that waits for good (as the GPS timing-pulse thread does) when the process ends is no
// deadlock: once the main thread has left, the clock reports nothing. Checked in a child process
// whose stall handler exits with 3; after main's own thread has been retired, its exit handler
// gives the clock's scheduler half a second to report before the process ends with 0.
TEST(ThreadsDeathTest, ProcessEndsWhileAThreadWaitsForGood) {
    testsupport::UseCleanDeathTestChildren();
    // The exit code of the child tells the outcome: 2 if the waiting thread could not be set up, 3
    // if a stall was reported, 0 if the process ended quietly.
    EXPECT_EXIT(
        {
            static std::atomic<bool> reported{false};
            sim::SimClock::Instance().SetStallHandler([](const std::string&) {
                reported = true;
                // Ends the process at once without running exit handlers, so the code 3 cannot be
                // replaced by the 0 of the normal end.
                _exit(3);
            });
            HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            HANDLE t = CreateThread(
                nullptr, 0,
                [](LPVOID e) -> DWORD {
                    WaitForSingleObject(static_cast<HANDLE>(e), INFINITE);
                    return 0;
                },
                never, 0, nullptr);
            if (t == nullptr || !WaitUntil([&] { return host::WaitingThreadCount(never) == 1; })) _exit(2);
            // Runs after the main thread's thread-local records are gone; wall time bounds it.
            std::atexit([] {
                // Measured with the steady clock, because simulated time cannot be relied on to
                // pass while the process is ending.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                while (!reported && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
