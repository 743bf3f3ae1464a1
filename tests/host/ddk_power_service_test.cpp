// The device power service: set runs the callback and reports whether the state was reached;
// requests and releases are tokens.
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "driver/platform/power.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "sim/sim_thread.h"

namespace {

// A device that reaches whatever it is asked, except the states it refuses.
struct FakeDevice {
    // The state last reached. A refused request leaves it unchanged, so Callback always returns
    // where the device really is.
    CEDEVICE_POWER_STATE state = D0;
    // Requests in call order, refused ones included, so an empty list proves that the callback
    // never ran.
    std::vector<CEDEVICE_POWER_STATE> asked;
    std::vector<CEDEVICE_POWER_STATE> refused;
    // Null until SetUp has the handle. Callback queries the service only when this is set, so a
    // device used without the fixture skips that query.
    HANDLE service = nullptr;
    CEDEVICE_POWER_STATE seenByGetDuringCallback = PwrDeviceUnspecified;
};

// Logs the request, queries the service, then decides. The return value is the state the device is
// in, not the one asked for: in D0 with D2 refused, a request for D2 returns D0, and the service
// turns that mismatch into a result of 0.
CEDEVICE_POWER_STATE Callback(LPVOID context, CEDEVICE_POWER_STATE requested) {
    auto* device = static_cast<FakeDevice*>(context);
    device->asked.push_back(requested);
    if (device->service != nullptr) device->seenByGetDuringCallback = DevicePowerGetState(device->service);
    for (CEDEVICE_POWER_STATE r : device->refused) {
        if (r == requested) return device->state;
    }
    device->state = requested;
    return device->state;
}

// The service gets a pointer to device_ as its callback context, so device_ must outlive it.
// TearDown destroys the service before the fixture's members go away.
class PowerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An armed creation fault left by another test would make the create call below fail.
        host::ResetFaults();
        service_ = DevicePowerCreate(Callback, &device_, 1, 1000);
        ASSERT_NE(service_, INVALID_HANDLE_VALUE);
        ASSERT_NE(service_, nullptr);
        device_.service = service_;
    }
    // Also runs after the test that has already destroyed service_, so destroying the same handle
    // twice has to be harmless.
    void TearDown() override { DevicePowerDestroy(service_); }
    // Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. If the
    // lookup fails, the caller gets the record as it was constructed.
    host::PowerServiceRecord Record() {
        host::PowerServiceRecord record;
        EXPECT_TRUE(host::GetPowerServiceRecord(service_, &record));
        return record;
    }
    FakeDevice device_;
    HANDLE service_ = nullptr;
};

TEST_F(PowerServiceTest, CreationIsRecordedWithItsArguments) {
    const auto record = Record();
    EXPECT_EQ(record.flags, 1u);
    EXPECT_EQ(record.timeoutMs, 1000u);
    EXPECT_FALSE(record.destroyed);
    EXPECT_EQ(DevicePowerGetState(service_), D0);
    EXPECT_TRUE(device_.asked.empty()) << "creating does not call the callback";
}

TEST_F(PowerServiceTest, SetCallsTheCallbackSynchronouslyAndReportsWhetherTheStateWasReached) {
    struct Step {
        CEDEVICE_POWER_STATE requested;
        DWORD result;
        CEDEVICE_POWER_STATE after;
    };
    device_.refused = {D2};
    // Each row starts from the state the row before it left. D2 is refused while in D0, so it
    // yields 0 and stays in D0; the last row moves from D3 to D1, which is why a query made inside
    // that callback still answers D3.
    const Step steps[] = {{D4, 1, D4}, {D0, 1, D0}, {D2, 0, D0}, {D3, 1, D3}, {D1, 1, D1}};
    std::vector<CEDEVICE_POWER_STATE> expectedAsks;
    for (const Step& step : steps) {
        EXPECT_EQ(DevicePowerSetState(service_, step.requested, 0), step.result) << step.requested;
        expectedAsks.push_back(step.requested);
        // Comparing the whole history after each set shows one callback per set, finished before
        // the set returned.
        EXPECT_EQ(device_.asked, expectedAsks);
        EXPECT_EQ(DevicePowerGetState(service_), step.after);
    }
    const auto record = Record();
    ASSERT_EQ(record.sets.size(), 5u);
    EXPECT_EQ(record.sets[2].requested, D2);
    EXPECT_EQ(record.sets[2].reached, D0);
    EXPECT_EQ(record.sets[2].result, 0u);
    // The callback may call back into the service; it then still sees the old state.
    EXPECT_EQ(device_.seenByGetDuringCallback, D3);
}

TEST_F(PowerServiceTest, StatesOutsideD0ToD4AreRefusedWithoutCallingTheDevice) {
    // One value below D0, the one just past D4, and one further out.
    for (CEDEVICE_POWER_STATE bad : {PwrDeviceUnspecified, PwrDeviceMaximum, static_cast<CEDEVICE_POWER_STATE>(9)}) {
        EXPECT_EQ(DevicePowerSetState(service_, bad, 0), 0u);
        EXPECT_EQ(DevicePowerRequest(service_, bad), 0u);
    }
    EXPECT_TRUE(device_.asked.empty());
}

TEST_F(PowerServiceTest, RequestsAreNonZeroTokensReleasedOnce) {
    // Two requests for the same state must stay separate, so that releasing one leaves the other
    // valid.
    const DWORD_PTR first = DevicePowerRequest(service_, D0);
    const DWORD_PTR second = DevicePowerRequest(service_, D0);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(DevicePowerRelease(service_, first));
    EXPECT_FALSE(DevicePowerRelease(service_, first));
    EXPECT_FALSE(DevicePowerRelease(service_, 0));
    EXPECT_TRUE(DevicePowerRelease(service_, second));

    const auto record = Record();
    ASSERT_EQ(record.requests.size(), 2u);
    EXPECT_EQ(record.requests[0].token, first);
    EXPECT_EQ(record.requests[0].state, D0);
    // Only successful releases are listed, in release order. The repeated release of the first
    // token and the release of 0 make up the two failures counted below.
    EXPECT_EQ(record.releases, (std::vector<DWORD_PTR>{first, second}));
    EXPECT_EQ(record.failedReleases, 2u);
    EXPECT_TRUE(device_.asked.empty()) << "requests only record";
}

TEST_F(PowerServiceTest, DestroyedServiceRefusesEverythingButKeepsItsRecord) {
    // Compared as a difference, so services left alive elsewhere don't matter.
    const std::size_t live = host::LivePowerServiceCount();
    const DWORD_PTR token = DevicePowerRequest(service_, D0);
    DevicePowerDestroy(service_);
    EXPECT_EQ(host::LivePowerServiceCount(), live - 1);
    EXPECT_EQ(DevicePowerSetState(service_, D4, 0), 0u);
    EXPECT_EQ(DevicePowerGetState(service_), PwrDeviceUnspecified);
    EXPECT_EQ(DevicePowerRequest(service_, D0), 0u);
    // The token was valid when issued; it is refused because its service is gone, not because it
    // is unknown.
    EXPECT_FALSE(DevicePowerRelease(service_, token));
    EXPECT_TRUE(device_.asked.empty());
    EXPECT_TRUE(Record().destroyed);
}

// The owner destroys its service while a set is still inside its callback: destroy returns only
// once that callback has left, and no later set reaches the callback.
TEST(PowerServiceDestroy, WaitsForASetStillInsideTheCallback) {
    struct Gate {
        std::atomic<int> calls{0};
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> left{false};
    } gate;
    auto callback = [](LPVOID context, CEDEVICE_POWER_STATE requested) {
        auto* g = static_cast<Gate*>(context);
        ++g->calls;
        g->entered = true;
        // Holds the callback inside the service until the test opens the gate. The limit lets the
        // thread finish even if the gate is never opened.
        sim::PollUntil([g] { return g->release.load(); }, std::chrono::seconds(60));
        g->left = true;
        return requested;
    };
    HANDLE service = DevicePowerCreate(callback, &gate, 1, 1000);
    ASSERT_NE(service, INVALID_HANDLE_VALUE);
    sim::Thread setter("setter", [&] { DevicePowerSetState(service, D3, 0); });
    const auto until = [](const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
        return sim::PollUntil([&] { return flag.load(); }, limit);
    };
    // The set must be inside the callback before the destroyer starts. Otherwise destroy could
    // come first, the set would be refused, and there would be nothing to wait for.
    ASSERT_TRUE(until(gate.entered, std::chrono::seconds(10)));
    std::atomic<bool> destroyed{false};
    std::atomic<bool> leftBeforeDestroyReturned{false};
    sim::Thread destroyer("destroyer", [&] {
        DevicePowerDestroy(service);
        // Sampled in the destroying thread straight after the return. The main thread would look
        // later, when the callback could have left anyway.
        leftBeforeDestroyReturned = gate.left.load();
        destroyed = true;
    });
    // This poll is meant to run out: the gate is still closed, so destroy must still be blocked.
    EXPECT_FALSE(until(destroyed, std::chrono::milliseconds(100))) << "destroy returned under a running callback";
    gate.release = true;
    setter.join();
    destroyer.join();
    EXPECT_TRUE(leftBeforeDestroyReturned);
    EXPECT_EQ(DevicePowerSetState(service, D0, 0), 0u);
    // The one call is the D3 set; the D0 set after destruction was refused without reaching the
    // callback.
    EXPECT_EQ(gate.calls.load(), 1);
}

TEST(PowerServiceCreate, RefusedWithoutCallbackAndOnInjectedFault) {
    host::ResetFaults();
    FakeDevice device;
    EXPECT_EQ(DevicePowerCreate(nullptr, &device, 1, 1000), INVALID_HANDLE_VALUE);
    // Armed after the null-callback attempt, so it hits the next create. It fails only that one,
    // and the same call then succeeds below.
    host::FailNthCall(host::Fault::PowerServiceCreate, 1);
    const std::size_t created = host::PowerServices().size();
    EXPECT_EQ(DevicePowerCreate(Callback, &device, 1, 1000), INVALID_HANDLE_VALUE);
    EXPECT_EQ(host::PowerServices().size(), created);
    HANDLE service = DevicePowerCreate(Callback, &device, 1, 1000);
    EXPECT_NE(service, INVALID_HANDLE_VALUE);
    EXPECT_EQ(host::PowerServices().back(), service);
    EXPECT_EQ(DevicePowerGetState(INVALID_HANDLE_VALUE), PwrDeviceUnspecified);
    DevicePowerDestroy(service);
    host::ResetFaults();
}

}  // namespace
