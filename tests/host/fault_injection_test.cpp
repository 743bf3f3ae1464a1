/*
 * Drives the host's fault injector through the platform calls it can make fail, and through
 * ShouldFail directly for kinds that have no call here. A table of small closures lets two loops
 * apply the same fail-and-recover checks to different services; the other tests pin down
 * numbering, cancelling, filtering by control code and the live-object counters. The injector's
 * state is shared by the whole program, so the order matters: reset, prepare, request the fault,
 * call the service, then read results and counts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "driver/platform/registry.h"
#include "host/fault_injection.h"
#include "host/registry_access.h"

namespace {

class FaultInjection : public ::testing::Test {
protected:
    // Faults and registry keys outlive a single test, so a leftover request could fail the wrong
    // call and a leftover key could hide a missing one.
    void SetUp() override {
        host::ResetFaults();
        host::ClearRegistry();
    }
    // Some tests end with a fault still switched on, such as the lasting KernelIoControl failure
    // for kDeviceId, which must not reach later tests.
    void TearDown() override { host::ResetFaults(); }
};

// Runs one call of a service and says whether it succeeded (cleaning up what it made).
struct ServiceCase {
    const char* name;
    // Two entries share Allocation, so the loops have to reset the injector between services.
    host::Fault kind;
    std::function<bool()> call;
};

// Each closure passes through its own kind once per run, because the loops treat the run number as
// the call number: the third run has to be the third call.
std::vector<ServiceCase> Services() {
    return {
        {"LocalAlloc", host::Fault::Allocation,
         [] {
             void* p = LocalAlloc(LPTR, 8);
             // On the failing run p is null, so this case also relies on LocalFree accepting null.
             LocalFree(p);
             return p != nullptr;
         }},
        {"HeapAlloc", host::Fault::Allocation,
         [] {
             void* p = HeapAlloc(GetProcessHeap(), 0, 8);
             HeapFree(GetProcessHeap(), 0, p);
             return p != nullptr;
         }},
        {"CreateEventW", host::Fault::EventCreation,
         [] {
             HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
             if (h != nullptr) CloseHandle(h);
             return h != nullptr;
         }},
        {"CreateThread", host::Fault::ThreadCreation,
         [] {
             HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
             if (h == nullptr) return false;
             // Waiting for the thread keeps one run's thread from still being alive when the next
             // run starts.
             WaitForSingleObject(h, INFINITE);
             CloseHandle(h);
             return true;
         }},
        {"RegOpenKeyExW", host::Fault::RegistryOpen,
         [] {
             HKEY k;
             LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers", 0, 0, &k);
             if (rc == ERROR_SUCCESS) RegCloseKey(k);
             return rc == ERROR_SUCCESS;
         }},
        {"RegCreateKeyExW", host::Fault::RegistryCreate,
         [] {
             HKEY k;
             LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Made", 0, nullptr, 0, 0, nullptr, &k, nullptr);
             if (rc == ERROR_SUCCESS) RegCloseKey(k);
             return rc == ERROR_SUCCESS;
         }},
        {"RegQueryValueExW", host::Fault::RegistryQuery,
         [] {
             DWORD v, size = 4;
             HKEY k;
             // This open counts as RegistryOpen, not RegistryQuery, so it does not shift the
             // numbering of the query. It needs the Drivers key that the loops write beforehand.
             RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers", 0, 0, &k);
             LONG rc = RegQueryValueExW(k, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
             RegCloseKey(k);
             return rc == ERROR_SUCCESS;
         }},
        {"RegSetValueExW", host::Fault::RegistrySet,
         [] {
             DWORD v = 1;
             // Writes straight to the root key, so no open or create is involved.
             return RegSetValueExW(HKEY_LOCAL_MACHINE, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) ==
                    ERROR_SUCCESS;
         }},
    };
}

// With call 3 set to fail, runs 1 and 2 succeed, run 3 fails, and runs 4 and 5 succeed again
// because the request is used up by the call it hits.
TEST_F(FaultInjection, TheNthCallOfEachKindFailsExactlyOnce) {
    for (const auto& s : Services()) {
        SCOPED_TRACE(s.name);
        host::ResetFaults();
        // Written after the reset and before the request, so the preparation can neither be wiped
        // nor use up one of the three calls.
        host::RegSetDword(HKEY_LOCAL_MACHINE, u"Drivers", u"Value", 1);
        host::FailNthCall(s.kind, 3);
        std::vector<bool> results;
        for (int i = 0; i < 5; ++i) results.push_back(s.call());
        EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true}));
        EXPECT_EQ(host::FailureCount(s.kind), 1u);
        // A lower bound, so calls of the same kind made outside the five runs do not matter.
        EXPECT_GE(host::CallCount(s.kind), 5u);
    }
}

// Unlike a numbered request, this switch is not used up by a failure: it fails two runs in a row
// and lets the third through only after being turned off.
TEST_F(FaultInjection, FailAllCallsUntilCleared) {
    for (const auto& s : Services()) {
        SCOPED_TRACE(s.name);
        host::ResetFaults();
        host::RegSetDword(HKEY_LOCAL_MACHINE, u"Drivers", u"Value", 1);
        host::FailAllCalls(s.kind, true);
        EXPECT_FALSE(s.call());
        EXPECT_FALSE(s.call());
        host::FailAllCalls(s.kind, false);
        EXPECT_TRUE(s.call());
    }
}

TEST_F(FaultInjection, CountsStartFromTheRequestAndResetClearsEverything) {
    void* a = LocalAlloc(0, 1);  // counted before the request
    host::FailNthCall(host::Fault::Allocation, 1);
    void* b = LocalAlloc(0, 1);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    host::FailNthCall(host::Fault::Allocation, 2);
    // If the request for call 2 survived this reset, d would come back null.
    host::ResetFaults();
    void* c = LocalAlloc(0, 1);
    void* d = LocalAlloc(0, 1);
    EXPECT_NE(c, nullptr);
    EXPECT_NE(d, nullptr);
    // Counts c and d only, as a and b were allocated before the reset.
    EXPECT_EQ(host::CallCount(host::Fault::Allocation), 2u);
    LocalFree(a);
    LocalFree(c);
    LocalFree(d);
}

// Both requests count from the moment they were made, so 1 and 3 hit the first and third
// creations. Were the 3 counted from the first failure, the fourth would fail instead.
TEST_F(FaultInjection, SeveralPendingFailuresOfOneKind) {
    host::FailNthCall(host::Fault::EventCreation, 1);
    host::FailNthCall(host::Fault::EventCreation, 3);
    std::vector<bool> made;
    for (int i = 0; i < 4; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        made.push_back(h != nullptr);
        if (h) CloseHandle(h);
    }
    EXPECT_EQ(made, (std::vector<bool>{false, true, false, true}));
    host::FailNthCall(host::Fault::EventCreation, 1);
    host::FailNthCall(host::Fault::EventCreation, 0);  // cancels
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    CloseHandle(h);
}

// Only calls with the requested code move towards the failure. The second kSysIntr call is the
// fourth call overall, and that is the one that fails.
TEST_F(FaultInjection, KernelIoControlIsCountedPerControlCode) {
    constexpr std::uint32_t kSysIntr = 0x01010098, kDeviceId = 0x01010054;
    host::FailNthCall(host::Fault::KernelIoControl, 2, kSysIntr);
    std::vector<bool> fails;
    for (std::uint32_t code : {kSysIntr, kDeviceId, kDeviceId, kSysIntr, kSysIntr})
        fails.push_back(host::ShouldFail(host::Fault::KernelIoControl, code));
    EXPECT_EQ(fails, (std::vector<bool>{false, false, false, true, false}));
    EXPECT_EQ(host::CallCount(host::Fault::KernelIoControl, kSysIntr), 3u);
    EXPECT_EQ(host::CallCount(host::Fault::KernelIoControl, kDeviceId), 2u);
    EXPECT_EQ(host::CallCount(host::Fault::KernelIoControl), 5u);  // every code

    host::FailAllCalls(host::Fault::KernelIoControl, true, kDeviceId);
    EXPECT_TRUE(host::ShouldFail(host::Fault::KernelIoControl, kDeviceId));
    EXPECT_FALSE(host::ShouldFail(host::Fault::KernelIoControl, kSysIntr));
}

// The Mapping request outlasts calls of two other kinds, then fails the first Mapping call and
// leaves the second alone.
TEST_F(FaultInjection, KindsAreIndependent) {
    host::FailNthCall(host::Fault::Mapping, 1);
    EXPECT_FALSE(host::ShouldFail(host::Fault::BusAccessOpen));
    EXPECT_FALSE(host::ShouldFail(host::Fault::InterruptInitialize));
    EXPECT_TRUE(host::ShouldFail(host::Fault::Mapping));
    EXPECT_FALSE(host::ShouldFail(host::Fault::Mapping));
}

TEST_F(FaultInjection, LiveCountersBalance) {
    // Other objects may already be live, so the test compares with these starting values and not
    // with zero.
    std::size_t allocations = host::LiveAllocations(), handles = host::LiveHandles();
    void* p = LocalAlloc(LPTR, 4);
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(host::LiveAllocations(), allocations + 1);
    EXPECT_EQ(host::LiveHandles(), handles + 1);
    LocalFree(p);
    CloseHandle(h);
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), handles);
}

}  // namespace
