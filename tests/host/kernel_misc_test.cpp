/*
 * Exercises assorted kernel services of the host by calling them as a driver would and comparing
 * results, last error values and the host's own counters. Where a service is tied to a thread, a
 * short sim::Thread makes the same call and is joined before its result is read, so the plain
 * variables it writes need no lock. Counters and notification records outlast a single test, so
 * tests compare with a starting value or clear the records first. State that is changed for the
 * calling thread, such as its permissions, is put back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/interlocked.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/notifications.h"
#include "tests/host/test_util.h"
#include "sim/sim_thread.h"

using hosttest::WaitUntil;

namespace {

TEST(CriticalSections, AreRecursiveAndExcludeOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner may enter again
    // The question has to be asked from another thread, because the owner would always get in. A
    // section that was obtained is left again on that same thread, as only the owner may leave it.
    auto tryFromOther = [&] {
        BOOL got = FALSE;
        sim::Thread("helper", [&] {
            got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
        }).join();
        return got;
    };
    EXPECT_FALSE(tryFromOther());
    // Two plain enters and one successful try make three levels. After two leaves one is still
    // held, and only the third lets the other thread in.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(tryFromOther());  // still held once
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(tryFromOther());
    DeleteCriticalSection(&cs);
}

TEST(CriticalSections, ProtectAPlainCounterUnderContention) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // Deliberately not atomic, so two threads inside the section at once could lose an increment
    // and miss the total of 4 * 20000 = 80000.
    long counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<sim::Thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back("threads", [&] {
            for (int r = 0; r < kRounds; ++r) {
                EnterCriticalSection(&cs);
                // The nested enter checks under load that the inner leave does not open the
                // section early.
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    DeleteCriticalSection(&cs);
}

// A section that was never initialised, or was already deleted, is a fault of the caller: the
// host reports it and ends the process, so the test that does it fails.
TEST(CriticalSectionsDeathTest, UseWithoutInitialisationIsReported) {
    // This style runs the test program afresh for each death test instead of going on in a forked
    // copy, which suits a process with several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambdas capture nothing, so they convert to plain function pointers. The report is a
    // regular expression, which is why its opening bracket is escaped.
    struct Case {
        const char* what;
        void (*use)(LPCRITICAL_SECTION);
        bool initialiseAndDeleteFirst;
        const char* report;
    } cases[] = {
        {"delete of a zeroed section", [](LPCRITICAL_SECTION cs) { DeleteCriticalSection(cs); }, false,
         "host: DeleteCriticalSection of a critical section that is not initialised \\("},
        {"enter of a zeroed section", [](LPCRITICAL_SECTION cs) { EnterCriticalSection(cs); }, false,
         "host: EnterCriticalSection of a critical section that is not initialised \\("},
        {"try-enter of a zeroed section", [](LPCRITICAL_SECTION cs) { TryEnterCriticalSection(cs); }, false,
         "host: TryEnterCriticalSection of a critical section that is not initialised \\("},
        {"leave of a zeroed section", [](LPCRITICAL_SECTION cs) { LeaveCriticalSection(cs); }, false,
         "host: LeaveCriticalSection of a critical section that is not initialised \\("},
        {"second delete", [](LPCRITICAL_SECTION cs) { DeleteCriticalSection(cs); }, true,
         "host: DeleteCriticalSection of a critical section that is not initialised \\("},
        {"enter after delete", [](LPCRITICAL_SECTION cs) { EnterCriticalSection(cs); }, true,
         "host: EnterCriticalSection of a critical section that is not initialised \\("},
        {"leave after delete", [](LPCRITICAL_SECTION cs) { LeaveCriticalSection(cs); }, true,
         "host: LeaveCriticalSection of a critical section that is not initialised \\("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRITICAL_SECTION cs;
        // Gives the section a known content; what happens to be on the stack could differ from run
        // to run.
        std::memset(&cs, 0, sizeof(cs));
        if (c.initialiseAndDeleteFirst) {
            InitializeCriticalSection(&cs);
            DeleteCriticalSection(&cs);
        }
        // Passes only if the process ends and its error output matches, so a crash without the
        // report fails too.
        EXPECT_DEATH(c.use(&cs), c.report);
    }
    // The normal life of a section is not reported.
    CRITICAL_SECTION cs;
    std::memset(&cs, 0, sizeof(cs));
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(Interlocked, OperationsAreAtomicUnderContention) {
    LONG volatile count = 0;
    LONG volatile lock = 0;
    long plain = 0;  // guarded by the compare-exchange spin lock
    LONG volatile bits = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<sim::Thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back("threads", [&, i] {
            for (int r = 0; r < kRounds; ++r) {
                // The three calls add 1, add 2 and take away 1, a net 2 in each round. Four
                // threads of 20000 rounds reach 160000.
                InterlockedIncrement(&count);
                InterlockedExchangeAdd(&count, 2);
                InterlockedDecrement(&count);
                // The call returns the earlier value: 0 means that this thread has just taken the
                // lock, 1 that another one holds it.
                while (InterlockedCompareExchange(&lock, 1, 0) != 0) {
                }
                ++plain;
                // The exchange is also a memory barrier, so the next holder of the lock sees the
                // new value of plain.
                InterlockedExchange(&lock, 0);
            }
            // Each thread sets a bit of its own: 1, 2, 4 and 8 together give 0xF.
            InterlockedOr(&bits, 1 << i);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ReadLongAtomic(&count), 2 * kThreads * kRounds);
    EXPECT_EQ(plain, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(ReadLongAtomic(&bits), 0xF);
    // Returns the value from before the operation, so 0xF here, while the variable becomes 0xF &
    // 0x5 = 0x5.
    EXPECT_EQ(InterlockedAnd(&bits, 0x5), 0xF);
    EXPECT_EQ(ReadLongAtomic(&bits), 0x5);
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    DWORD seen = 0;
    sim::Thread("helper", [&] {
        // A new thread starts with 0, not with the 5 of its creator, and the 7 set next must not
        // reach the creator either.
        seen = GetLastError();
        SetLastError(7);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

TEST(Heaps, ZeroFillAndLiveCounters) {
    host::ResetFaults();
    // Other allocations may be live already, so the checks below work with differences.
    std::size_t local = host::LiveLocalAllocations(), heap = host::LiveHeapAllocations();
    auto* a = static_cast<unsigned char*>(LocalAlloc(LPTR, 256));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(a[i], 0);
    void* b = LocalAlloc(LMEM_FIXED, 0);  // zero bytes still gives a block
    ASSERT_NE(b, nullptr);
    auto* c = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c[i], 0);
    EXPECT_EQ(host::LiveLocalAllocations(), local + 2);
    EXPECT_EQ(host::LiveHeapAllocations(), heap + 1);
    // Two local blocks and one heap block were added, and the common counter covers both kinds.
    EXPECT_EQ(host::LiveAllocations(), local + heap + 3);
    EXPECT_EQ(LocalFree(a), nullptr);
    EXPECT_EQ(LocalFree(b), nullptr);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, c));
    // Freeing null succeeds and is not counted; otherwise the counters checked below would fall
    // under their starting values.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
    EXPECT_EQ(host::LiveLocalAllocations(), local);
    EXPECT_EQ(host::LiveHeapAllocations(), heap);
    // Sizes beyond any device memory fail cleanly (a huge buffer size read from the registry).
    EXPECT_EQ(LocalAlloc(LPTR, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, ~SIZE_T{0}), nullptr);  // the largest size at either word size
    // The two refused requests must not be counted as live blocks.
    EXPECT_EQ(host::LiveAllocations(), local + heap);
    EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(0x99), 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CallerMemory, ValuesAreKeptPerThreadAndCopiesWork) {
    DWORD original = GetCurrentPermissions();
    // Returns the value that was in force before, which is what the restore below relies on.
    EXPECT_EQ(SetProcPermissions(0xABCD), original);
    EXPECT_EQ(GetCurrentPermissions(), 0xABCDu);
    DWORD otherThread = 0;
    // The new thread starts with the original permissions and does not inherit the 0xABCD set by
    // this one.
    sim::Thread("helper", [&] { otherThread = GetCurrentPermissions(); }).join();
    EXPECT_EQ(otherThread, original);
    EXPECT_EQ(SetProcPermissions(original), 0xABCDu);
    BOOL before = SetKMode(TRUE);
    // Puts the earlier mode back and, through the returned value, shows that TRUE had been in
    // force.
    EXPECT_EQ(SetKMode(before), TRUE);

    char src[16] = "caller buffer";
    char dst[16] = {};
    EXPECT_TRUE(CeSafeCopyMemory(dst, src, sizeof src));
    EXPECT_STREQ(dst, "caller buffer");
    EXPECT_FALSE(CeSafeCopyMemory(nullptr, src, 4));
    EXPECT_FALSE(CeSafeCopyMemory(dst, nullptr, 4));
    // With a length of zero the pointers do not matter, whereas a null on either side fails when
    // there are bytes to copy.
    EXPECT_TRUE(CeSafeCopyMemory(nullptr, nullptr, 0));
}

TEST(Notifications, EachCallIsRecordedWithCodeTimeThreadAndCommandLine) {
    host::ClearNotifications();
    DWORD before = GetTickCount();
    WCHAR cmd[] = u"\\Windows\\rs232.exe";
    EXPECT_TRUE(CeEventHasOccurred(NOTIFICATION_EVENT_RS232_DETECTED, cmd));
    EXPECT_TRUE(CeEventHasOccurred(NOTIFICATION_EVENT_RS232_DETECTED, nullptr));
    DWORD after = GetTickCount();
    auto list = host::Notifications();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].code, NOTIFICATION_EVENT_RS232_DETECTED);
    EXPECT_EQ(list[0].commandLine, u"\\Windows\\rs232.exe");
    EXPECT_TRUE(list[0].hasCommandLine);
    EXPECT_FALSE(list[1].hasCommandLine);
    EXPECT_EQ(list[0].threadId, GetCurrentThreadId());
    EXPECT_GE(list[0].tick - before, 0u);
    // Comparing distances from the start also works when the tick count wraps: from 0xFFFFFFFE to
    // 1 the unsigned difference is 3.
    EXPECT_LE(list[0].tick - before, after - before);
    EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), 2u);
    EXPECT_EQ(host::NotificationCount(3), 0u);

    sim::Thread raiser("raiser", [] { CeEventHasOccurred(3, nullptr); });
    // Waits for one notification with code 3. The two recorded above have another code and do not
    // satisfy it.
    EXPECT_TRUE(host::WaitForNotifications(3, 1, 20000));
    raiser.join();
    // Index 2 is the third record, after the two made by this thread.
    EXPECT_NE(host::Notifications()[2].threadId, GetCurrentThreadId());
    host::ClearNotifications();
    EXPECT_TRUE(host::Notifications().empty());
    // A time-out of zero only looks. Clearing the records has also reset the count that this wait
    // goes by.
    EXPECT_FALSE(host::WaitForNotifications(3, 1, 0));
}

// The wait for a notification is a wait on the clock: simulated time goes on meanwhile, so a
// notification raised after a delay arrives, and the time-out is simulated time too.
TEST(Notifications, WaitingForOneLetsSimulatedTimePass) {
    host::ClearNotifications();
    const auto start = hosttest::Now();
    sim::Thread raiser("raiser", [] {
        Sleep(50);
        CeEventHasOccurred(4, nullptr);
    });
    EXPECT_TRUE(host::WaitForNotifications(4, 1, 20000));
    // The exact figure can be expected because the time is simulated: it moves on by the 50 of the
    // Sleep and does not depend on how fast the machine is.
    EXPECT_EQ(hosttest::MsSince(start), 50);
    raiser.join();
    const auto again = hosttest::Now();
    // Only one notification with code 4 was raised, so a wait for two has to run for its full 300.
    EXPECT_FALSE(host::WaitForNotifications(4, 2, 300));
    EXPECT_EQ(hosttest::MsSince(again), 300);
    host::ClearNotifications();
}

TEST(Modules, DisableThreadLibraryCallsIsRecorded) {
    std::size_t before = host::DisableThreadLibraryCallsCount();
    // No module is loaded here; the value only has to come back unchanged from the host's record.
    auto module = reinterpret_cast<HMODULE>(0x5000);
    EXPECT_TRUE(DisableThreadLibraryCalls(module));
    EXPECT_EQ(host::DisableThreadLibraryCallsCount(), before + 1);
    EXPECT_EQ(host::LastDisableThreadLibraryCallsModule(), module);
}

struct ItowCase {
    int value;
    int radix;
    const char16_t* text;
};

TEST(Strings, ItowFormatsInEveryRadix) {
    // A minus sign appears only in radix 10. In radix 16 the value -1 is written as its 32-bit
    // pattern, ffffffff. INT_MIN is included because its positive counterpart does not fit in an
    // int.
    const ItowCase cases[] = {
        {0, 10, u"0"},          {7, 10, u"7"},       {-123, 10, u"-123"},      {INT_MIN, 10, u"-2147483648"},
        {INT_MAX, 10, u"2147483647"}, {255, 16, u"ff"}, {-1, 16, u"ffffffff"}, {5, 2, u"101"},
        {35, 36, u"z"},         {36, 36, u"10"},     {8, 8, u"10"},
    };
    for (const auto& c : cases) {
        // The longest possible text is 32 binary digits and a terminator, so 40 is enough for
        // every radix.
        WCHAR buf[40];
        // The filler makes a missing terminator visible, as the comparison would then run on into
        // the # characters.
        std::fill(std::begin(buf), std::end(buf), u'#');
        EXPECT_EQ(_itow(c.value, buf, c.radix), buf);
        EXPECT_EQ(std::u16string(buf), std::u16string(c.text)) << c.value << " radix " << c.radix;
    }
    WCHAR buf[8];
    // A radix below 2 cannot be written, and the result is an empty string.
    _itow(5, buf, 1);
    EXPECT_EQ(buf[0], u'\0');
    EXPECT_EQ(_itow(5, nullptr, 10), nullptr);
}

TEST(Strings, MbstowcsConvertsLatin1AndRespectsTheCount) {
    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(mbstowcs(buf, "COM", 8), 3u);
    EXPECT_EQ(std::u16string(buf), u"COM");  // terminator stored when there is room

    std::fill(std::begin(buf), std::end(buf), u'#');
    // The count is used up by C, O and M, so the result equals the count, which tells the caller
    // that no terminator was stored.
    EXPECT_EQ(mbstowcs(buf, "COM1:", 3), 3u);
    EXPECT_EQ(buf[2], u'M');
    EXPECT_EQ(buf[3], u'#');  // no room: no terminator, nothing beyond the count

    EXPECT_EQ(mbstowcs(buf, "caf\xE9", 8), 4u);
    // The byte 0xE9 is negative where char is signed. It must be widened as unsigned, or the
    // result would be 0xFFE9.
    EXPECT_EQ(buf[3], static_cast<WCHAR>(0x00E9));
    // The literal goes on after the embedded zero, but conversion stops there, so only a and b are
    // counted.
    EXPECT_EQ(mbstowcs(buf, "ab\0cd", 8), 2u);
    // Without a destination the call only measures: the count of 0 is ignored and the full length
    // comes back, without the terminator.
    EXPECT_EQ(mbstowcs(static_cast<WCHAR*>(nullptr), "length", 0), 6u);
    EXPECT_EQ(mbstowcs(buf, nullptr, 8), static_cast<SIZE_T>(-1));
}

}  // namespace
