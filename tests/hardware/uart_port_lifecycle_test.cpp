// Port objects: construction, Init and its failures, open/close bookkeeping and teardown, including
// teardown while resume notices and power callbacks keep arriving.
#include <atomic>
#include <chrono>
#include <vector>

#include "driver/hardware/power_resume_notifier.h"
#include "tests/hardware/port_fixture.h"

namespace {

using Lifecycle = PortTest;

TEST_F(Lifecycle, RegistryDefaultsAndSuccessfulInit) {
    // Only the constructor has run at this point: it opens the device key and the bus and reads
    // the thread priority. The buffer size, the notifier and the power service are checked after
    // Init.
    ASSERT_NE(Make(false), nullptr);
    EXPECT_NE(port->deviceKey, nullptr);
    EXPECT_NE(port->busHandle, nullptr);
    EXPECT_EQ(port->threadPriority, 159u);  // "Priority256" absent
    // The marker for "no power service" is INVALID_HANDLE_VALUE and not null, so code that tests
    // this handle must compare with that value.
    EXPECT_EQ(port->powerService, INVALID_HANDLE_VALUE);
    EXPECT_EQ(port->isOpen, 0);

    ASSERT_TRUE(port->Init());
    EXPECT_EQ(port->GetRxBufferSize(), 0u);  // "RxBufferSize" absent
    ASSERT_NE(port->resumeNotifier, nullptr);
    EXPECT_NE(port->resumeNotifier->wakeEvent, nullptr);
    EXPECT_NE(port->powerService, INVALID_HANDLE_VALUE);
    EXPECT_EQ(port->powerCapabilities.DeviceDx, 0x19);
    EXPECT_EQ(port->CurrentPowerState(), D0);
    EXPECT_FALSE(port->pmControlled);

    const host::PowerServiceRecord record = ServiceRecord();
    EXPECT_EQ(record.flags, 1u);
    EXPECT_EQ(record.timeoutMs, 1000u);
}

TEST_F(Lifecycle, RegistryValuesAreReadAsFourBytesWhateverTheirType) {
    // The four bytes are a little-endian DWORD: 200, 0, 0, 0 reads as 200, although the type is
    // REG_BINARY.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, kDeviceKey, u"Priority256", REG_BINARY, {200, 0, 0, 0});
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDeviceKey, u"RxBufferSize", 4096);
    ASSERT_NE(Make(), nullptr);
    EXPECT_EQ(port->threadPriority, 200u);
    EXPECT_EQ(port->GetRxBufferSize(), 4096u);
}

TEST_F(Lifecycle, UnreadableValuesKeepTheirDefaults) {
    // Too long for a 4-byte buffer.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, kDeviceKey, u"Priority256", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    host::RegSetRaw(HKEY_LOCAL_MACHINE, kDeviceKey, u"RxBufferSize", REG_BINARY, {1, 2, 3, 4, 5, 6});
    ASSERT_NE(Make(), nullptr);
    // An oversized value is not cut down to its first four bytes, which would give 0x04030201
    // here; the read fails and the default stays.
    EXPECT_EQ(port->threadPriority, 159u);
    EXPECT_EQ(port->GetRxBufferSize(), 0u);
}

// Init fails when a part is missing; the factory then shuts the object down and deletes it, and
// nothing of it may stay behind.
struct InitFailure {
    const char* name;
    bool nullPath;
    host::Fault fault;
    unsigned nth;           // 0: no fault
    // The fault has to be armed just before the step that should hit it. The registry key is
    // opened in the constructor, so that row arms early. The first allocation after an early
    // arming would be the port object itself, so the notifier row arms only after construction.
    bool armBeforeConstruction;
    bool expectNotifier;
    bool expectService;
};
void PrintTo(const InitFailure& c, std::ostream* out) { *out << c.name; }

class InitFailures : public PortTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailures, InitReturnsFalseAndTeardownLeavesNothing) {
    const InitFailure& c = GetParam();
    // The member initialisers read the live counts when an object is created, so this is a
    // snapshot and each later ResourceCounts{} is a new measurement.
    const ResourceCounts before;
    if (c.nth != 0 && c.armBeforeConstruction) host::FailNthCall(c.fault, c.nth);
    ASSERT_NE(Make(false, c.nullPath ? nullptr : kActiveKey), nullptr);
    if (c.nth != 0 && !c.armBeforeConstruction) host::FailNthCall(c.fault, c.nth);

    // Init does not stop at the first missing part. Without a notifier the power service is still
    // created, and without a device key both exist, so teardown has to handle any of these partial
    // states.
    EXPECT_FALSE(port->Init());
    EXPECT_EQ(port->resumeNotifier != nullptr, c.expectNotifier);
    EXPECT_EQ(port->powerService != INVALID_HANDLE_VALUE, c.expectService);
    // Proves that the armed fault was really hit, and hit once; otherwise a false result from Init
    // could have another cause.
    if (c.nth != 0) { EXPECT_EQ(host::FailureCount(c.fault), 1u); }
    if (c.nullPath) {
        EXPECT_EQ(port->deviceKey, nullptr);
        EXPECT_EQ(port->busHandle, nullptr);
        EXPECT_EQ(port->threadPriority, 159u);
    }

    Destroy();
    EXPECT_EQ(ResourceCounts{}, before);
    EXPECT_EQ(host::ParkedThreadCount(), 0u);  // the notifier ended by itself
}

// NullActivePath has nth 0, so its fault column is ignored. In NoWakeEvent the notifier's
// allocation succeeds but its event does not, and the port ends up without a notifier, as if the
// allocation had failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailures,
    ::testing::Values(
        InitFailure{"NullActivePath", true, host::Fault::Allocation, 0, false, true, true},
        InitFailure{"NoDeviceKey", false, host::Fault::RegistryOpen, 1, true, true, true},
        InitFailure{"NotifierAllocation", false, host::Fault::Allocation, 1, false, false, true},
        InitFailure{"NoWakeEvent", false, host::Fault::EventCreation, 1, false, false, true},
        InitFailure{"NoPowerService", false, host::Fault::PowerServiceCreate, 1, false, true, false}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, PortAllocationFailureYieldsNull) {
    // The snapshot comes before the fault is armed, so the port is the first allocation to meet
    // it. The nothrow new then returns null without running the constructor, and Destroy finds
    // nothing to do.
    const ResourceCounts before;
    host::FailNthCall(host::Fault::Allocation, 1);
    EXPECT_EQ(Make(false), nullptr);
    EXPECT_EQ(ResourceCounts{}, before);
}

TEST_F(Lifecycle, TwoOpensAndTwoClosesTakeOneRequestAndOneRelease) {
    ASSERT_NE(Make(), nullptr);
    EXPECT_TRUE(port->Open());
    // Only the first of two opens returns TRUE, and the same holds for the closes below. The
    // repeated call must add no power request, release or hardware operation, which the exact
    // lists would reveal.
    EXPECT_FALSE(port->Open());
    host::PowerServiceRecord record = ServiceRecord();
    ASSERT_EQ(record.requests.size(), 1u);
    EXPECT_EQ(record.requests[0].state, D0);
    EXPECT_EQ(port->powerRequest, record.requests[0].token);
    // Baud rate and framing are set before the receiver and transmitter are enabled, so no byte
    // passes with stale line settings.
    EXPECT_EQ(port->Calls(), (std::vector<std::string>{"Baud 9600", "Bits 8", "Parity 0", "Stop 0", "Line+",
                                                        "Rx+", "Tx+"}));

    port->ClearCalls();
    EXPECT_TRUE(port->Close());
    EXPECT_FALSE(port->Close());
    record = ServiceRecord();
    ASSERT_EQ(record.releases.size(), 1u);
    // The release must hand back the token that the request returned; the port then forgets it by
    // setting powerRequest to 0.
    EXPECT_EQ(record.releases[0], record.requests[0].token);
    EXPECT_EQ(record.failedReleases, 0u);
    EXPECT_EQ(port->powerRequest, 0u);
    // Closing undoes the enabling in reverse order, with the transmitter off first.
    EXPECT_EQ(port->Calls(), (std::vector<std::string>{"Tx-", "Rx-", "Line-"}));
}

TEST_F(Lifecycle, RacingOpenersHaveOneWinner) {
    ASSERT_NE(Make(), nullptr);
    std::atomic<int> wins{0};
    std::vector<sim::Thread> openers;
    for (int i = 0; i < 4; ++i) openers.emplace_back("opener", [&] { wins += port->Open() ? 1 : 0; });
    for (auto& t : openers) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(ServiceRecord().requests.size(), 1u);
}

TEST_F(Lifecycle, DestructionReleasesEverythingButLeavesTheOpenRequestAlone) {
    const ResourceCounts before;
    ASSERT_NE(Make(), nullptr);
    ASSERT_TRUE(port->Open());
    // The handle is kept because the port is gone after Destroy, while the host's record of the
    // service can still be read through it.
    HANDLE service = port->powerService;
    Destroy();
    host::PowerServiceRecord record;
    ASSERT_TRUE(host::GetPowerServiceRecord(service, &record));
    EXPECT_TRUE(record.destroyed);
    EXPECT_TRUE(record.releases.empty());  // the destructor does not close the port
    EXPECT_EQ(ResourceCounts{}, before);
}

TEST_F(Lifecycle, ShutdownIsIdempotentAndStopsTheNotifierAndThePowerService) {
    ASSERT_NE(Make(), nullptr);
    HANDLE service = port->powerService;
    port->Shutdown();
    EXPECT_EQ(port->resumeNotifier, nullptr);
    EXPECT_EQ(port->powerService, INVALID_HANDLE_VALUE);
    host::PowerServiceRecord record;
    ASSERT_TRUE(host::GetPowerServiceRecord(service, &record));
    EXPECT_TRUE(record.destroyed);
    // A second call finds the notifier null and the service handle invalid. This matters because
    // Destroy and the destructors call Shutdown again on a port that is already shut down.
    port->Shutdown();
    EXPECT_EQ(host::LivePowerServiceCount(), 0u);

    // After teardown began the power entry points leave the hardware alone.
    EXPECT_TRUE(port->PowerDown());
    EXPECT_TRUE(port->PowerUp());
    EXPECT_EQ(UartPort::PowerStateCallback(port, D4), D0);
    EXPECT_EQ(port->saves.load(), 0);
    EXPECT_EQ(port->restores.load(), 0);
}

TEST_F(Lifecycle, DirectDeleteWithoutShutdownReleasesEverything) {
    const ResourceCounts before;
    ASSERT_NE(Make(), nullptr);
    ASSERT_TRUE(port->Open());
    port->shutdownInDestructor = false;  // nobody calls Shutdown: the base destructor does
    delete port;
    // Cleared so that TearDown does not shut down and delete the port again.
    port = nullptr;
    EXPECT_EQ(ResourceCounts{}, before);
    EXPECT_EQ(host::ParkedThreadCount(), 0u);
}

// Resume notices (system resume, then the notifier thread into the port manager) and power
// callbacks keep arriving while the port is torn down. Once Shutdown has returned, none of them
// may reach the derived part, whose registers are released next.
TEST_F(Lifecycle, TeardownRacingResumeNoticesAndPowerCallbacks) {
    ASSERT_NE(Make(), nullptr);
    ASSERT_TRUE(port->Open());

    std::atomic<bool> stop{false};
    std::atomic<long> resumes{0};
    std::atomic<long> callbacks{0};
    // Each call is followed by a short pause on the clock, so that the teardown's own waits can
    // end; at every step of time both threads call again, racing the teardown.
    const auto pause = std::chrono::microseconds(10);
    sim::Thread resumer("resumer", [&] {
        while (!stop.load()) {
            port->PowerUp();
            resumes++;
            sim::SleepFor(pause);
        }
    });
    sim::Thread powerManager("power manager", [&] {
        for (int i = 0; !stop.load(); ++i) {
            UartPort::PowerStateCallback(port, (i & 1) ? D0 : D4);
            callbacks++;
            sim::SleepFor(pause);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return fake_pm::ProcessCalls() >= 3 && callbacks.load() >= 20; }));

    port->Shutdown();
    port->released = true;  // what the derived teardown would release now
    const int saves = port->saves.load();
    const int restores = port->restores.load();
    const std::size_t processed = fake_pm::ProcessCalls();
    EXPECT_EQ(port->resumeNotifier, nullptr);
    EXPECT_EQ(port->powerService, INVALID_HANDLE_VALUE);

    // Let both keep calling for a while after the teardown.
    const long r = resumes.load();
    const long c = callbacks.load();
    ASSERT_TRUE(WaitUntil([&] { return resumes.load() > r + 200 && callbacks.load() > c + 200; }));
    stop = true;
    resumer.join();
    powerManager.join();

    EXPECT_EQ(FakePort::lateCalls.load(), 0);
    EXPECT_EQ(port->saves.load(), saves);
    EXPECT_EQ(port->restores.load(), restores);
    EXPECT_EQ(fake_pm::ProcessCalls(), processed);
    EXPECT_EQ(host::ParkedThreadCount(), 0u);
}

}  // namespace
