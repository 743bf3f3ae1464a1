// The power model: system suspend/resume, power-manager requests through the power service's
// callback, the power I/O controls, and the resume report that follows.
#include <cstring>

#include "driver/hardware/power_resume_notifier.h"
#include "tests/hardware/port_fixture.h"

namespace {

using Power = PortTest;

std::vector<CEDEVICE_POWER_STATE> BusHistory() { return host::BusPowerHistory(kDeviceKey); }

BOOL AnswerCapabilities(UartPort* port) {
    BYTE out[sizeof(POWER_CAPABILITIES)] = {};
    DWORD returned = 0;
    return port->HandleIoctl(IOCTL_POWER_CAPABILITIES, nullptr, 0, out, sizeof(out), &returned);
}

// PowerDown/PowerUp from the system's suspend and resume, with and without the power manager in
// charge. Either way the resume wakes the notifier, which runs the port manager's handler.
struct SystemPowerCase {
    const char* name;
    bool pmControlled;
};
void PrintTo(const SystemPowerCase& c, std::ostream* out) { *out << c.name; }

class SystemPower : public PortTest, public ::testing::WithParamInterface<SystemPowerCase> {};

TEST_P(SystemPower, SuspendAndResume) {
    const bool pm = GetParam().pmControlled;
    ASSERT_NE(Make(), nullptr);
    ASSERT_TRUE(port->Open());
    if (pm) { ASSERT_TRUE(AnswerCapabilities(port)); }
    ASSERT_EQ(port->pmControlled, pm ? TRUE : FALSE);
    port->ClearCalls();

    EXPECT_TRUE(port->PowerDown());
    EXPECT_EQ(port->saves.load(), pm ? 0 : 1);
    using States = std::vector<CEDEVICE_POWER_STATE>;
    EXPECT_EQ(BusHistory(), pm ? States{} : States{D4});
    EXPECT_EQ(fake_pm::ProcessCalls(), 0u);

    EXPECT_TRUE(port->PowerUp());
    EXPECT_EQ(port->restores.load(), pm ? 0 : 1);
    EXPECT_EQ(BusHistory(), pm ? States{} : (States{D4, D0}));
    if (!pm) { EXPECT_EQ(port->Calls(), (std::vector<std::string>{"Save", "Restore"})); }

    // The notifier reports the resume once: EV_POWER to the open port, then the handler runs.
    ASSERT_TRUE(WaitUntil([] { return fake_pm::ProcessCalls() == 1; }));
    const auto signals = fake_pm::Signals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].events, EV_POWER);
    EXPECT_EQ(signals[0].port, &device);
    EXPECT_EQ(port->powerResumed, 0);
    EXPECT_EQ(port->CurrentPowerState(), D0);  // the system path never records a state
    EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemPower,
                         ::testing::Values(SystemPowerCase{"OwnPath", false}, SystemPowerCase{"PmControlled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Power, ResumeOfAClosedPortRaisesRs232DetectedOnlyWithCarrier) {
    struct Case {
        DWORD modemStatus;
        std::size_t notifications;
    };
    for (const Case c : {Case{0, 0}, Case{MS_CTS_ON | MS_DSR_ON, 0}, Case{MS_RLSD_ON, 1}}) {
        SCOPED_TRACE(c.modemStatus);
        host::ClearNotifications();
        fake_pm::Reset();
        ASSERT_NE(Make(), nullptr);
        port->modemStatus = c.modemStatus;
        ASSERT_TRUE(port->PowerUp());
        ASSERT_TRUE(WaitUntil([] { return fake_pm::ProcessCalls() == 1; }));
        EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), c.notifications);
        EXPECT_TRUE(fake_pm::Signals().empty());  // no EV_POWER for a closed port
        // Reported once: a later call of the interrupt thread finds nothing to report.
        port->NotifyPortManager(INTR_MODEM);
        EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), c.notifications);
        for (const auto& n : host::Notifications()) EXPECT_FALSE(n.hasCommandLine);
        Destroy();
    }
}

TEST_F(Power, ChangePowerStateSavesOnTheWayDownAndRestoresOnTheWayBack) {
    ASSERT_NE(Make(), nullptr);
    EXPECT_TRUE(port->ChangePowerState(D4));
    EXPECT_EQ(port->saves.load(), 1);
    EXPECT_EQ(port->restores.load(), 0);
    EXPECT_EQ(port->CurrentPowerState(), D4);
    EXPECT_EQ(host::BusPowerState(kDeviceKey), D4);

    // Between the two off states nothing is saved again.
    EXPECT_TRUE(port->ChangePowerState(D3));
    EXPECT_EQ(port->saves.load(), 1);
    EXPECT_EQ(port->restores.load(), 0);
    EXPECT_EQ(port->powerResumed, 0);

    EXPECT_TRUE(port->ChangePowerState(D0));
    EXPECT_EQ(port->saves.load(), 1);
    EXPECT_EQ(port->restores.load(), 1);
    EXPECT_EQ(port->powerResumed, 1);  // reported by the next NotifyPortManager, not now
    EXPECT_EQ(port->CurrentPowerState(), D0);
    EXPECT_EQ(BusHistory(), (std::vector{D4, D3, D0}));
    EXPECT_EQ(fake_pm::ProcessCalls(), 0u);

    // The same state, or an unspecified one: TRUE and nothing happens.
    for (CEDEVICE_POWER_STATE same : {D0, PwrDeviceUnspecified}) {
        EXPECT_TRUE(port->ChangePowerState(same));
    }
    EXPECT_EQ(port->saves.load(), 1);
    EXPECT_EQ(port->restores.load(), 1);
    EXPECT_EQ(BusHistory().size(), 3u);

    // Between the on states nothing is saved or restored.
    EXPECT_TRUE(port->ChangePowerState(D2));
    EXPECT_TRUE(port->ChangePowerState(D1));
    EXPECT_EQ(port->saves.load(), 1);
    EXPECT_EQ(port->restores.load(), 1);
}

// Saving switches the unit off; when the transition then fails the UART must be restored.
TEST_F(Power, FailedTransitionRestoresWhatItSaved) {
    host::FailNthCall(host::Fault::BusAccessOpen, 1);
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(port->busHandle, nullptr);
    for (CEDEVICE_POWER_STATE off : {D3, D4}) {
        port->ClearCalls();
        EXPECT_FALSE(port->ChangePowerState(off));
        EXPECT_EQ(port->Calls(), (std::vector<std::string>{"Save", "Restore"}));
        EXPECT_EQ(port->CurrentPowerState(), D0);
        EXPECT_EQ(port->powerResumed, 0);
    }
    // A failed change between on states touches nothing.
    port->ClearCalls();
    EXPECT_FALSE(port->ChangePowerState(D2));
    EXPECT_TRUE(port->Calls().empty());
}

TEST_F(Power, PowerStateCallbackForwardsAndAnswersTheRecordedState) {
    EXPECT_EQ(UartPort::PowerStateCallback(nullptr, D3), D3);
    ASSERT_NE(Make(), nullptr);
    EXPECT_EQ(UartPort::PowerStateCallback(port, D4), D4);
    EXPECT_EQ(port->saves.load(), 1);
    EXPECT_EQ(UartPort::PowerStateCallback(port, PwrDeviceUnspecified), D4);
}

TEST_F(Power, CapabilitiesIoctl) {
    ASSERT_NE(Make(), nullptr);
    BYTE out[sizeof(POWER_CAPABILITIES) + 4];
    std::memset(out, 0xCC, sizeof(out));
    DWORD returned = 0;
    // An odd offset: the buffer need not be aligned.
    ASSERT_TRUE(port->HandleIoctl(IOCTL_POWER_CAPABILITIES, nullptr, 0, out + 1, sizeof(POWER_CAPABILITIES),
                                  &returned));
    EXPECT_EQ(returned, sizeof(POWER_CAPABILITIES));
    EXPECT_TRUE(port->pmControlled);
    POWER_CAPABILITIES caps;
    std::memcpy(&caps, out + 1, sizeof(caps));
    EXPECT_EQ(caps.DeviceDx, 0x19);
    EXPECT_EQ(caps.Flags, 0u);
    EXPECT_EQ(out[0], 0xCC);
    EXPECT_EQ(out[sizeof(POWER_CAPABILITIES) + 1], 0xCC);
    // PowerDown now leaves the UART and the bus alone; PowerUp still wakes the notifier.
    EXPECT_TRUE(port->PowerDown());
    EXPECT_TRUE(port->PowerUp());
    EXPECT_EQ(port->saves.load() + port->restores.load(), 0);
    EXPECT_TRUE(BusHistory().empty());
    EXPECT_TRUE(WaitUntil([] { return fake_pm::ProcessCalls() == 1; }));
}

TEST_F(Power, SetIoctlGoesThroughThePowerService) {
    ASSERT_NE(Make(), nullptr);
    BYTE out[8] = {};
    const DWORD requested = D3;
    std::memcpy(out + 1, &requested, 4);
    DWORD returned = 0;
    ASSERT_TRUE(port->HandleIoctl(IOCTL_POWER_SET, nullptr, 0, out + 1, 4, &returned));
    EXPECT_EQ(returned, 4u);
    DWORD answered = 0;
    std::memcpy(&answered, out + 1, 4);
    EXPECT_EQ(answered, static_cast<DWORD>(D3));
    EXPECT_TRUE(port->pmControlled);
    EXPECT_EQ(port->CurrentPowerState(), D3);
    EXPECT_EQ(port->saves.load(), 1);
    const host::PowerServiceRecord record = ServiceRecord();
    ASSERT_EQ(record.sets.size(), 1u);
    EXPECT_EQ(record.sets[0].requested, D3);
    EXPECT_EQ(record.sets[0].reached, D3);
}

TEST_F(Power, SetIoctlRefusedByThePowerServicePassesItsResultBack) {
    host::FailNthCall(host::Fault::BusAccessOpen, 1);  // the state can never be reached
    ASSERT_NE(Make(), nullptr);
    BYTE out[4];
    const DWORD requested = D4;
    std::memcpy(out, &requested, 4);
    DWORD returned = 0xABCD;
    SetLastError(0);
    EXPECT_EQ(port->HandleIoctl(IOCTL_POWER_SET, nullptr, 0, out, 4, &returned), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0xABCDu);
    DWORD left = 0;
    std::memcpy(&left, out, 4);
    EXPECT_EQ(left, static_cast<DWORD>(D4));
    EXPECT_TRUE(port->pmControlled);
    EXPECT_EQ(port->CurrentPowerState(), D0);
    EXPECT_EQ(port->restores.load(), 1);  // the failed transition put the UART back
}

// Malformed power I/O controls and unknown codes: FALSE, ERROR_INVALID_PARAMETER, nothing
// written, and the power manager has not taken over.
struct BadIoctl {
    const char* name;
    DWORD code;
    DWORD outputLength;
    bool nullOutput;
    bool nullReturned;
    bool noService;
};
void PrintTo(const BadIoctl& c, std::ostream* out) { *out << c.name; }

class BadIoctls : public PortTest, public ::testing::WithParamInterface<BadIoctl> {};

TEST_P(BadIoctls, RefusedWithoutSideEffects) {
    const BadIoctl& c = GetParam();
    if (c.noService) host::FailNthCall(host::Fault::PowerServiceCreate, 1);
    ASSERT_NE(Make(false), nullptr);
    EXPECT_EQ(port->Init(), c.noService ? FALSE : TRUE);
    BYTE out[64];
    std::memset(out, 0xCC, sizeof(out));
    DWORD returned = 0x5555;
    SetLastError(0);
    EXPECT_FALSE(port->HandleIoctl(c.code, out, sizeof(out), c.nullOutput ? nullptr : out, c.outputLength,
                                   c.nullReturned ? nullptr : &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0x5555u);
    for (BYTE b : out) ASSERT_EQ(b, 0xCC);
    EXPECT_FALSE(port->pmControlled);
    EXPECT_EQ(port->saves.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadIoctls,
    ::testing::Values(BadIoctl{"CapabilitiesShort", IOCTL_POWER_CAPABILITIES, 47, false, false, false},
                      BadIoctl{"CapabilitiesNoBuffer", IOCTL_POWER_CAPABILITIES, 48, true, false, false},
                      BadIoctl{"CapabilitiesNoCount", IOCTL_POWER_CAPABILITIES, 48, false, true, false},
                      BadIoctl{"SetShort", IOCTL_POWER_SET, 3, false, false, false},
                      BadIoctl{"SetNoBuffer", IOCTL_POWER_SET, 4, true, false, false},
                      BadIoctl{"SetNoCount", IOCTL_POWER_SET, 4, false, true, false},
                      BadIoctl{"SetWithoutPowerService", IOCTL_POWER_SET, 4, false, false, true},
                      BadIoctl{"PowerGet", IOCTL_POWER_GET, 64, false, false, false},
                      BadIoctl{"PowerQuery", IOCTL_POWER_QUERY, 64, false, false, false},
                      BadIoctl{"Unknown", 0x00220000, 64, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
