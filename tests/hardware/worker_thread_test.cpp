// WorkerThread: start, stop, forced termination; PowerResumeNotifier: wake-up coalescing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "driver/hardware/power_resume_notifier.h"
#include "driver/hardware/worker_thread.h"
#include "host/fault_injection.h"
#include "host/kernel_objects.h"
#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "tests/hardware/fake_port.h"
#include "tests/hardware/fake_port_manager.h"

// Times and waits are those of the simulation's clock.
namespace {

using Clock = sim::SimClock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return sim::PollUntil(done, limit);
}

// Like the notifier: tests the stop flag before it waits, and after every wait.
class StopAwareWorker : public WorkerThread {
public:
    explicit StopAwareWorker(BOOL createSuspended) : WorkerThread(0, createSuspended) {
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~StopAwareWorker() { CloseHandle(wake); }
    DWORD Run() override {
        runs++;
        while (!ReadLongAtomic(&stopRequested)) {
            WaitForSingleObject(wake, INFINITE);
        }
        return 0;
    }
    HANDLE wake;
    std::atomic<int> runs{0};
};

// A body that never returns and never touches its object again once it has started.
std::atomic<long> g_spins{0};
class HangingWorker : public WorkerThread {
public:
    HangingWorker() : WorkerThread(0, TRUE) {}
    DWORD Run() override {
        started.store(true);
        for (;;) {
            g_spins++;
            Sleep(2);
        }
    }
    std::atomic<bool> started{false};
};

// An owner that stops its thread the way the port classes do: flag, then a bounded wait; the base
// destructor terminates what did not end.
class BoundedStopWorker final : public HangingWorker {
public:
    explicit BoundedStopWorker(DWORD timeoutMs) : timeoutMs_(timeoutMs) {}
    ~BoundedStopWorker() {
        InterlockedExchange(&stopRequested, TRUE);
        waitResult = WaitForExit(timeoutMs_);
        exitCodeAfterWait = ReadLongAtomic(&exitCode);
    }
    static inline BOOL waitResult = TRUE;
    static inline LONG exitCodeAfterWait = 0;

private:
    DWORD timeoutMs_;
};

TEST(WorkerThread, StoppingASuspendedThreadResumesItAndItEndsWithExitCodeZero) {
    StopAwareWorker worker(TRUE);
    ASSERT_NE(worker.threadHandle, nullptr);
    EXPECT_TRUE(worker.suspended);
    EXPECT_EQ(worker.exitCode, -1);
    EXPECT_EQ(worker.runs.load(), 0);

    InterlockedExchange(&worker.stopRequested, TRUE);
    const auto start = Clock::now();
    EXPECT_TRUE(worker.WaitForExit(2000));
    EXPECT_EQ(MillisecondsSince(start), 0);  // it ends at once, not at the time-out
    EXPECT_FALSE(worker.suspended);
    EXPECT_EQ(worker.threadHandle, nullptr);
    EXPECT_EQ(worker.exitCode, 0);
    EXPECT_EQ(worker.runs.load(), 1);

    // The handle is already closed: nothing more happens.
    const std::size_t handles = host::LiveHandles();
    EXPECT_FALSE(worker.WaitForExit(0));
    EXPECT_EQ(host::LiveHandles(), handles);
}

TEST(WorkerThread, ResumeOfARunningThreadMakesNoSystemCall) {
    StopAwareWorker worker(TRUE);
    ASSERT_TRUE(worker.Resume());
    ASSERT_TRUE(WaitUntil([&] { return worker.runs.load() == 1; }));

    // With the handle hidden, a ResumeThread call could only fail; Resume must not make one.
    HANDLE handle = worker.threadHandle;
    worker.threadHandle = nullptr;
    EXPECT_TRUE(worker.Resume());
    worker.threadHandle = handle;

    InterlockedExchange(&worker.stopRequested, TRUE);
    SetEvent(worker.wake);
    EXPECT_TRUE(worker.WaitForExit(5000));
    EXPECT_EQ(worker.exitCode, 0);
}

TEST(WorkerThread, FailedThreadCreationIsReportedByResumeAndWait) {
    host::FailNthCall(host::Fault::ThreadCreation, 1);
    const std::size_t handles = host::LiveHandles();
    {
        StopAwareWorker worker(TRUE);
        EXPECT_EQ(worker.threadHandle, nullptr);
        EXPECT_FALSE(worker.Resume());
        EXPECT_TRUE(worker.suspended);
        EXPECT_FALSE(worker.WaitForExit(100));
        EXPECT_EQ(worker.runs.load(), 0);
    }
    EXPECT_EQ(host::LiveHandles(), handles);
}

TEST(WorkerThread, BodyThatNeverReturnsIsTerminatedByTheDestructor) {
    constexpr DWORD kStopTimeoutMs = 300;
    const std::size_t handles = host::LiveHandles();
    auto* worker = new BoundedStopWorker(kStopTimeoutMs);
    ASSERT_TRUE(worker->Resume());
    ASSERT_TRUE(WaitUntil([&] { return worker->started.load(); }));
    EXPECT_EQ(worker->exitCode, -1);  // while the body runs

    const auto start = Clock::now();
    delete worker;
    const long long elapsed = MillisecondsSince(start);
    EXPECT_FALSE(BoundedStopWorker::waitResult);
    EXPECT_EQ(BoundedStopWorker::exitCodeAfterWait, -1);
    EXPECT_EQ(elapsed, kStopTimeoutMs);  // the bounded wait, then termination without a wait
    EXPECT_EQ(host::LiveHandles(), handles);

    // The body is stopped for good: it is parked at its next kernel-service entry.
    EXPECT_TRUE(WaitUntil([] { return host::ParkedThreadCount() == 1; }));
}

// The notifier calls NotifyPortManager(0) on its port; this port lets the test hold such a call.
class GatedPort : public FakePort {
public:
    GatedPort() : FakePort(nullptr) {}
    BOOL NotifyPortManager(DWORD bits) override {
        notifyBits.store(bits);
        const int call = ++notifies;
        std::unique_lock<std::mutex> lock(gateMutex);
        gate.Wait(lock, [&] { return released >= call; }, "gated port: held call");
        return TRUE;
    }
    void Release(int upToCall) {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = upToCall;
        gate.NotifyAll();
    }
    std::atomic<int> notifies{0};
    std::atomic<DWORD> notifyBits{0xFFFFFFFFu};
    std::mutex gateMutex;
    sim::ClockCondition gate;
    int released = 0;
};

TEST(PowerResumeNotifier, WakeUpsWhileBusyCostExactlyOneFurtherCall) {
    GatedPort port;
    auto* notifier = new (std::nothrow) PowerResumeNotifier(&port);
    ASSERT_NE(notifier, nullptr);
    ASSERT_NE(notifier->wakeEvent, nullptr);
    EXPECT_FALSE(notifier->suspended);

    SetEvent(notifier->wakeEvent);
    ASSERT_TRUE(WaitUntil([&] { return port.notifies.load() == 1; }));
    EXPECT_EQ(port.notifyBits.load(), 0u);

    // Busy in the first call: three more wake-ups.
    for (int i = 0; i < 3; ++i) SetEvent(notifier->wakeEvent);
    port.Release(1);
    ASSERT_TRUE(WaitUntil([&] { return port.notifies.load() == 2; }));
    // The three signals were one: nothing is left for a third call.
    EXPECT_EQ(host::EventIsSignalled(notifier->wakeEvent), std::optional<bool>(false));
    port.Release(2);
    // Back waiting on its event, with nothing pending.
    ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(notifier->wakeEvent) == 1; }));
    EXPECT_EQ(port.notifies.load(), 2);

    // Stopping wakes the thread, which sees the flag and does not call the port again.
    const auto start = Clock::now();
    delete notifier;
    EXPECT_EQ(MillisecondsSince(start), 0);  // not its 1000 ms bound
    EXPECT_EQ(port.notifies.load(), 2);
    EXPECT_EQ(host::ParkedThreadCount(), 0u);
}

// A port whose handler never comes back (stuck in a kernel wait).
class StuckPort : public FakePort {
public:
    StuckPort() : FakePort(nullptr) { never = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    BOOL NotifyPortManager(DWORD) override {
        entered.store(true);
        WaitForSingleObject(never, INFINITE);
        return TRUE;
    }
    HANDLE never;
    std::atomic<bool> entered{false};
};

TEST(PowerResumeNotifier, ANotifierThatDoesNotStopInTimeIsTerminated) {
    StuckPort port;
    auto* notifier = new (std::nothrow) PowerResumeNotifier(&port);
    ASSERT_NE(notifier, nullptr);
    SetEvent(notifier->wakeEvent);
    ASSERT_TRUE(WaitUntil([&] { return port.entered.load(); }));

    const auto start = Clock::now();
    delete notifier;  // waits its 1000 ms, then terminates the thread
    EXPECT_EQ(MillisecondsSince(start), 1000);
    EXPECT_TRUE(WaitUntil([] { return host::ParkedThreadCount() == 1; }));
}

TEST(PowerResumeNotifier, StopsAtOnceWithoutAWakeEvent) {
    GatedPort port;
    host::FailNthCall(host::Fault::EventCreation, 1);
    auto* notifier = new (std::nothrow) PowerResumeNotifier(&port);
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(notifier->wakeEvent, nullptr);
    // The body returns 0 at once: the thread ends by itself.
    ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(notifier->threadHandle, 0) == WAIT_OBJECT_0; }));
    EXPECT_EQ(notifier->exitCode, 0);
    delete notifier;
    EXPECT_EQ(port.notifies.load(), 0);
    EXPECT_EQ(host::ParkedThreadCount(), 0u);
}

TEST(PowerResumeNotifier, AllocationFailureYieldsNull) {
    host::FailNthCall(host::Fault::Allocation, 1);
    const std::size_t live = host::LiveAllocations();
    auto* notifier = new (std::nothrow) PowerResumeNotifier(nullptr);
    EXPECT_EQ(notifier, nullptr);
    EXPECT_EQ(host::LiveAllocations(), live);
}

}  // namespace
