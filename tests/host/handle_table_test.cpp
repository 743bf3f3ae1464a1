/*
 * Checks how long handles and the objects behind them live. RegisterHandle puts an object in the
 * table, CloseHandle asks its OnClose and, if allowed, makes the handle unreachable, and a
 * HandleRef keeps the object alive until the reference is gone. A probe object counts closes and
 * destructions separately to tell these steps apart. Other tests check that handle values are not
 * reused and that handles of different kinds are not accepted for one another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "driver/platform/registry.h"
#include "host/handle_table.h"
#include "sim/sim_thread.h"

namespace {

// The counters live outside the probe because they are read after it is destroyed; they must
// outlive it.
struct Probe : host::HandleObject {
    std::atomic<int>* destroyed;
    std::atomic<int>* closes;
    BOOL allowClose = TRUE;
    Probe(std::atomic<int>* d, std::atomic<int>* c) : destroyed(d), closes(c) {}
    ~Probe() override { ++*destroyed; }
    BOOL OnClose() override {
        ++*closes;
        // The closer sees this error: CloseHandle fails and GetLastError still gives ERROR_BUSY.
        if (!allowClose) SetLastError(ERROR_BUSY);
        return allowClose;
    }
};

TEST(Handles, AreDistinctNonNullAndNeverReused) {
    std::size_t open = host::OpenHandleCount();
    std::set<HANDLE> seen;
    for (int i = 0; i < 50; ++i) {
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(ev, nullptr);
        ASSERT_NE(ev, INVALID_HANDLE_VALUE);
        ASSERT_NE(ev, GetCurrentThread());
        // Closed values stay in the set, so reusing one would make the insert fail.
        EXPECT_TRUE(seen.insert(ev).second);
        if (i % 2 == 0) CloseHandle(ev);
    }
    // Even values of i were closed at once, 25 of the 50, which leaves 25 open.
    EXPECT_EQ(host::OpenHandleCount(), open + 25);
    for (HANDLE h : seen) CloseHandle(h);  // the already closed ones fail harmlessly
    EXPECT_EQ(host::OpenHandleCount(), open);
}

TEST(Handles, ReferenceKeepsTheObjectAliveAfterClose) {
    std::atomic<int> destroyed{0}, closes{0};
    HANDLE h = host::RegisterHandle(new Probe(&destroyed, &closes));
    {
        host::HandleRef ref(h);
        ASSERT_TRUE(ref);
        EXPECT_NE(ref.as<Probe>(), nullptr);
        EXPECT_TRUE(CloseHandle(h));
        // OnClose runs during CloseHandle, while destruction waits for ref to leave its scope.
        EXPECT_EQ(closes.load(), 1);
        EXPECT_EQ(destroyed.load(), 0);  // still referenced
        host::HandleRef late(h);
        EXPECT_FALSE(late);  // but no longer reachable through the handle
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(closes.load(), 1);
}

TEST(Handles, RefusedCloseKeepsTheHandleOpen) {
    std::atomic<int> destroyed{0}, closes{0};
    // The raw pointer stays usable after the refused close, as the table still holds the object.
    // It dangles once the second close succeeds.
    auto* probe = new Probe(&destroyed, &closes);
    probe->allowClose = FALSE;
    HANDLE h = host::RegisterHandle(probe);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    // The temporary reference ends with this statement, so it cannot delay the destruction checked
    // below.
    EXPECT_TRUE(host::HandleRef(h));
    probe->allowClose = TRUE;
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Handles, ConcurrentClosesCloseOnce) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> destroyed{0}, closes{0};
        HANDLE h = host::RegisterHandle(new Probe(&destroyed, &closes));
        std::atomic<int> succeeded{0};
        std::vector<sim::Thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back("threads", [&] {
                // If this finds the object, it postpones destruction until the thread's lambda
                // ends, so the counts are read only after the joins.
                host::HandleRef ref(h);  // racing lookups too
                if (CloseHandle(h)) ++succeeded;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(succeeded.load(), 1);
        EXPECT_EQ(closes.load(), 1);
        EXPECT_EQ(destroyed.load(), 1);
    }
}

// Kernel handles, registry keys and the process heap never share a value, at either word size:
// a handle of one kind given to a call for another is refused and leaves the object it might
// have named alone.
TEST(Handles, KernelHandlesRegistryKeysAndTheHeapNeverShareAValue) {
    std::vector<HANDLE> events;
    std::vector<HKEY> keys;
    for (int i = 0; i < 64; ++i) {
        events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_NE(events.back(), nullptr);
        HKEY key = nullptr;
        // The path is the same each time, yet every call gives a handle that has to be closed
        // separately.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Tests\\HandleKinds", 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        keys.push_back(key);
    }
    for (HKEY key : keys) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(key)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_FALSE(CloseHandle(GetProcessHeap()));
    for (HANDLE event : events) {
        // Registry calls return the error code directly instead of through the last error.
        EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
        EXPECT_EQ(HeapAlloc(event, 0, 8), nullptr);
        EXPECT_TRUE(SetEvent(event));  // still open
    }
    for (HKEY key : keys) EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    for (HANDLE event : events) EXPECT_TRUE(CloseHandle(event));
}

TEST(Handles, NullObjectIsNotRegistered) { EXPECT_EQ(host::RegisterHandle(nullptr), nullptr); }

TEST(Handles, PseudoHandleCloseIsHarmless) {
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    // The pseudo handle still names the calling thread after the close that reported success.
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL_256);
}

}  // namespace
