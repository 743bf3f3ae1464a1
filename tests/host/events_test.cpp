/*
 * Exercises events and waits on the host kernel layer: which waiters a pulse or a set releases,
 * when a signal is consumed, how named events share one object, and how bad arguments are
 * reported. Where a test needs a blocked thread, it polls host::WaitingThreadCount until the
 * thread is queued and only then signals; signalling earlier would lose a pulse or leave a set
 * latched, which is a different path. Threads capture the handles and counters by reference, so
 * they are joined before the handles are closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"
#include "tests/host/test_util.h"
#include "sim/sim_thread.h"

using hosttest::MsSince;
using hosttest::WaitUntil;

namespace {

// An auto-reset pulse releases at most one waiter, a manual-reset pulse all of them: with 3
// waiters, released is 1 or 3.
struct PulseCase {
    bool manualReset;
    int waiters;
    int released;  // waiters the pulse must release
};

// gtest finds this by argument-dependent lookup and uses it in failure messages in place of a raw
// byte dump.
void PrintTo(const PulseCase& c, std::ostream* os) {
    *os << (c.manualReset ? "manual-reset, " : "auto-reset, ") << c.waiters << " waiters";
}

class PulseTest : public ::testing::TestWithParam<PulseCase> {};

// The waiters are provably queued on the event before the pulse, and the release is decided by
// the pulse itself: right after it returns, exactly the released ones have left the queue.
TEST_P(PulseTest, ReleasesExactlyTheWaitersQueuedAtThatMoment) {
    const PulseCase c = GetParam();
    HANDLE ev = CreateEventW(nullptr, c.manualReset, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    std::atomic<int> woke{0};
    std::vector<sim::Thread> threads;
    for (int i = 0; i < c.waiters; ++i) {
        threads.emplace_back("threads", [&] {
            // A wait that times out is not counted, so woke holds real releases only.
            if (WaitForSingleObject(ev, 20000) == WAIT_OBJECT_0) ++woke;
        });
    }
    // With no waiters this holds at once and the pulse goes to an empty queue.
    ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(ev) == static_cast<std::size_t>(c.waiters); }));

    ASSERT_TRUE(PulseEvent(ev));
    // Read without polling on purpose. With 3 waiters, 2 remain queued for auto-reset and none for
    // manual-reset.
    EXPECT_EQ(host::WaitingThreadCount(ev), static_cast<std::size_t>(c.waiters - c.released));
    // The pulse leaves either kind unsignalled, whether or not anyone was waiting.
    EXPECT_EQ(host::EventIsSignalled(ev), std::optional<bool>(false));
    // Leaving the queue comes before the thread has run on and counted itself, so this needs
    // polling.
    ASSERT_TRUE(WaitUntil([&] { return woke.load() == c.released; }));

    // A pulse with nobody waiting is lost: a later wait does not see it.
    if (c.waiters == 0) {
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    }

    // Release the rest.
    for (int i = c.released; i < c.waiters; ++i) SetEvent(ev);
    // For auto-reset with 3 waiters, two sets were just issued back to back. Each must go to its
    // own queued thread; if they merged into one signal, the last waiter would time out and woke
    // would end at 2 instead of 3.
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), c.waiters);
    EXPECT_TRUE(CloseHandle(ev));
}

INSTANTIATE_TEST_SUITE_P(Events, PulseTest,
                         ::testing::Values(PulseCase{false, 0, 0}, PulseCase{false, 1, 1}, PulseCase{false, 3, 1},
                                           PulseCase{true, 0, 0}, PulseCase{true, 1, 1}, PulseCase{true, 3, 3}),
                         [](const auto& info) {
                             // Gives names such as Auto_3Waiters. gtest needs them unique, so two
                             // cases may not share both the reset kind and the waiter count.
                             return std::string(info.param.manualReset ? "Manual" : "Auto") + "_" +
                                    std::to_string(info.param.waiters) + "Waiters";
                         });

TEST(Events, AutoResetSetReleasesOneWaiterOrStaysSignalled) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // No waiter: stays signalled until one wait takes it.
    SetEvent(ev);
    EXPECT_EQ(host::EventIsSignalled(ev), std::optional<bool>(true));
    // The first wait consumes the signal, so the same wait repeated finds nothing.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    std::atomic<int> woke{0};
    std::vector<sim::Thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back("threads", [&] { if (WaitForSingleObject(ev, 20000) == WAIT_OBJECT_0) ++woke; });
    ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(ev) == 2; }));
    SetEvent(ev);
    // The set itself takes one waiter off the queue, so the count is already 1 even if the
    // released thread has not run yet.
    EXPECT_EQ(host::WaitingThreadCount(ev), 1u);
    EXPECT_EQ(host::EventIsSignalled(ev), std::optional<bool>(false));  // handed to the waiter
    SetEvent(ev);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), 2);
    CloseHandle(ev);
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
    // The second argument makes it manual-reset, the third makes it start signalled. Waiting does
    // not consume the signal, so both waits succeed.
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    ResetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    SetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    CloseHandle(ev);
}

TEST(Events, WaitTimesOutAfterTheRequestedTime) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Two different lengths, so that a fixed delay could not pass.
    for (DWORD ms : {20u, 150u}) {
        auto start = hosttest::Now();
        EXPECT_EQ(WaitForSingleObject(ev, ms), WAIT_TIMEOUT);
        // Simulated time: exact.
        EXPECT_EQ(MsSince(start), static_cast<long long>(ms));
    }
    CloseHandle(ev);
}

TEST(Events, WaitReturnsWhenSetFromAnotherThread) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    sim::Thread setter("setter", [&] {
        // Ensures that the main thread is blocked first; an earlier set would merely be found
        // latched by the wait.
        WaitUntil([&] { return host::WaitingThreadCount(ev) == 1; });
        SetEvent(ev);
    });
    EXPECT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(ev);
}

TEST(Events, NamedEventCreatedTwiceIsOneEvent) {
    // A nonzero value beforehand shows that a successful creation overwrites the last error.
    SetLastError(1234);
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, u"CV_TEST_EVENT");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, u"CV_TEST_EVENT");  // flags of an existing event are ignored
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Two handle values for one object, which is why each has to be closed.
    EXPECT_NE(a, b);
    // Creating b asked for a signalled event, but the initial state given for a still stands.
    EXPECT_EQ(host::EventIsSignalled(b), std::optional<bool>(false));
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // auto-reset: taken once

    // Another name is another event.
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, u"cv_test_event");
    // The names differ only in case, so event names are case-sensitive.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetEvent(other);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    CloseHandle(other);

    // Once every handle is closed the name is free again.
    CloseHandle(a);
    // Closing a alone is not enough, since b still holds the event.
    CloseHandle(b);
    HANDLE c = CreateEventW(nullptr, TRUE, TRUE, u"CV_TEST_EVENT");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // This time the flags do apply: a signalled start shows a new object, not the old one.
    EXPECT_EQ(host::EventIsSignalled(c), std::optional<bool>(true));
    CloseHandle(c);
}

TEST(Events, UnnamedCreationClearsLastError) {
    SetLastError(77);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(ev);
}

TEST(Events, BadHandlesFailCleanly) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(ev));
    // Null, the invalid marker, a handle closed just above, and a made-up value.
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, ev, reinterpret_cast<HANDLE>(0x1234)};
    for (HANDLE h : bad) {
        // Cleared before each call, so the error checked afterwards comes from that call.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE live = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The handle is valid here, so the error concerns the unknown operation, not the handle.
    EXPECT_FALSE(EventModify(live, 99));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A thread handle is not an event.
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    EXPECT_FALSE(SetEvent(thread));
    // The refused set left the thread handle usable: it can still be waited on until the thread
    // ends.
    EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(live);
}

TEST(Waits, WaitAnyReturnsTheIndexOfTheSignalledObject) {
    HANDLE evs[3];
    for (auto& e : evs) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(evs[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_TIMEOUT);  // auto-reset was taken

    // Blocked on all three, released by the second one, and no longer queued on the others.
    std::atomic<DWORD> result{0xDEAD};
    sim::Thread waiter("waiter", [&] { result = WaitForMultipleObjects(3, evs, FALSE, 20000); });
    // Checks the first and last entries, so the thread is queued across the whole list before the
    // middle event is set.
    ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(evs[0]) == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(evs[2]) == 1; }));
    SetEvent(evs[1]);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
    for (auto& e : evs) EXPECT_EQ(host::WaitingThreadCount(e), 0u);
    EXPECT_EQ(host::EventIsSignalled(evs[1]), std::optional<bool>(false));
    for (auto& e : evs) CloseHandle(e);
}

TEST(Waits, WaitAllNeedsEveryObject) {
    // One auto-reset and one manual-reset event, so the end shows which signal a successful
    // wait-all consumes.
    HANDLE evs[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    SetEvent(evs[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, evs, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(host::EventIsSignalled(evs[0]), std::optional<bool>(true));  // not taken by a failed wait-all
    // Differs from WAIT_OBJECT_0, which is 0, so a result that was never written cannot pass.
    std::atomic<DWORD> result{0xDEAD};
    sim::Thread waiter("waiter", [&] { result = WaitForMultipleObjects(2, evs, TRUE, 20000); });
    ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(evs[1]) == 1; }));
    SetEvent(evs[1]);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(host::EventIsSignalled(evs[0]), std::optional<bool>(false));  // auto-reset taken
    EXPECT_EQ(host::EventIsSignalled(evs[1]), std::optional<bool>(true));   // manual stays
    for (auto& e : evs) CloseHandle(e);
}

TEST(Waits, BadArgumentsFail) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The first handle is good, but one bad entry fails the whole call, even for a wait-any.
    HANDLE list[2] = {ev, reinterpret_cast<HANDLE>(0x40)};
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // An empty list is a parameter error, not a handle error.
    EXPECT_EQ(WaitForMultipleObjects(0, list, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    CloseHandle(ev);
}

// Many threads setting and waiting at once: every set is taken by exactly one wait.
TEST(Events, AutoResetHandoffUnderContention) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    constexpr int kWaiters = 4, kRounds = 200;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<sim::Thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back("waiters", [&] {
            while (!stop) {
                // The short timeout brings each thread back to check stop; timed-out waits are not
                // counted.
                if (WaitForSingleObject(ev, 5) == WAIT_OBJECT_0) ++taken;
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(ev);
        // Each set must be taken before the next, because sets on an already signalled event merge
        // into one. The exact match also catches a set taken twice, since the count would then
        // pass i + 1.
        ASSERT_TRUE(WaitUntil([&] { return taken.load() == i + 1; }));
    }
    stop = true;
    for (auto& t : waiters) t.join();
    // Checked again after the joins, when no thread can add a late extra take.
    EXPECT_EQ(taken.load(), kRounds);
    CloseHandle(ev);
}

}  // namespace
