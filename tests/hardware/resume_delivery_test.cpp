// The resume report through the real port manager: after a system resume the notifier thread
// delivers EV_POWER to the open handles that wait for it, or raises the RS-232-detected
// notification when the port is closed and carrier detect is on. Also the power manager's I/O
// controls as an application sends them, and teardown through COM_Deinit with resumes racing it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "driver/hardware/power_resume_notifier.h"
#include "driver/platform/platform.h"
#include "driver/port_manager/port_device.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/kernel_objects.h"
#include "host/notifications.h"
#include "host/registry_access.h"
#include "sim/clock_wait.h"
#include "sim/sim_thread.h"
#include "tests/support/sim_async.h"
#include "tests/support/scripted_port.h"

namespace {

using testsupport::TestPort;

constexpr char16_t kActive[] = u"Drivers\\Active\\42";
constexpr char16_t kDevice[] = u"Drivers\\BuiltIn\\TestSerial";
constexpr DWORD GENERIC_READ_WRITE = 0xC0000000u;

// Polls until done() holds or the limit of simulated time has passed.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return sim::PollUntil(done, limit);
}

BOOL SetWaitMask(DWORD_PTR handle, DWORD mask) {
    return COM_IOControl(handle, IOCTL_SERIAL_SET_WAIT_MASK, reinterpret_cast<PBYTE>(&mask), sizeof(mask),
                         nullptr, 0, nullptr);
}

// A comm-event wait on its own thread.
testsupport::SimFuture<DWORD> WaitForEvents(DWORD_PTR handle) {
    return testsupport::SimFuture<DWORD>("event waiter", [handle] {
        DWORD events = 0xDEADBEEF;
        DWORD returned = 0;
        COM_IOControl(handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, reinterpret_cast<PBYTE>(&events),
                      sizeof(events), &returned);
        return events;
    });
}

class ResumeDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        host::ClearRegistry();
        host::ResetFaults();
        host::ClearNotifications();
        host::RegSetString(HKEY_LOCAL_MACHINE, kActive, u"Key", kDevice);
        host::RegSetDword(HKEY_LOCAL_MACHINE, kDevice, u"DeviceArrayIndex", 1);
        device_ = COM_Init(kActive, nullptr);
        // A fatal failure here skips the test body, but TearDown still runs and must cope with a
        // zero device_.
        ASSERT_NE(device_, 0u);
        port_ = TestPort::For(reinterpret_cast<PortDevice*>(device_));
        ASSERT_NE(port_, nullptr);
    }
    void TearDown() override {
        // Zero means that COM_Init failed or that the test has already deinitialised the device,
        // so it is not torn down a second time.
        if (device_ != 0) {
            COM_PreDeinit(device_);
            COM_Deinit(device_);
        }
    }
    // The waiters block in the port manager before the resume happens.
    void WaitForWaiters(std::size_t count) {
        auto* device = reinterpret_cast<PortDevice*>(device_);
        ASSERT_TRUE(WaitUntil([&] {
            // The sum starts again at each poll, since a total kept between polls would count the
            // same blocked thread repeatedly.
            std::size_t waiting = 0;
            // The list is circular with its head inside the device, so reaching the head again
            // ends the walk; an empty list gives 0 at once.
            for (ListLinks* l = device->openList.next; l != &device->openList; l = l->next) {
                // The links point at the member inside OpenContext, so its offset is subtracted to
                // get back to the enclosing object.
                auto* handle = reinterpret_cast<OpenContext*>(reinterpret_cast<char*>(l) - offsetof(OpenContext, link));
                waiting += host::WaitingThreadCount(handle->commEvent);
            }
            return waiting == count;
        }));
    }

    DWORD_PTR device_ = 0;
    TestPort* port_ = nullptr;
};

TEST_F(ResumeDelivery, EvPowerReachesTheOpenHandlesThatWaitForIt) {
    const DWORD_PTR data = COM_Open(device_, GENERIC_READ_WRITE, 0);
    // This handle asks for no access, yet it can sit beside the read/write one and wait for
    // events.
    const DWORD_PTR status = COM_Open(device_, 0, 0);
    ASSERT_NE(data, 0u);
    ASSERT_NE(status, 0u);
    // The masks are set before the waits start, and they do not overlap, so EV_POWER can complete
    // only the first wait. EV_RXCHAR is in the mask but not in the expected result, because a wait
    // returns what happened and not what was asked for.
    ASSERT_TRUE(SetWaitMask(data, EV_POWER | EV_RXCHAR));
    ASSERT_TRUE(SetWaitMask(status, EV_CTS));
    auto powerWait = WaitForEvents(data);
    auto ctsWait = WaitForEvents(status);
    WaitForWaiters(2);

    COM_PowerDown(device_);
    COM_PowerUp(device_);
    // get() has no time limit, so readiness is checked first.
    ASSERT_EQ(powerWait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(powerWait.get(), EV_POWER);
    // The other handle does not wait for EV_POWER and is still waiting.
    EXPECT_EQ(ctsWait.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The port is open, so the resume goes to its handles and not to the system notification.
    EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), 0u);

    // COM_PreClose ends the pending wait with an empty event mask, which is why the waiter returns
    // 0. The waiting thread has to be finished with the handle before COM_Close.
    COM_PreClose(status);
    ASSERT_EQ(ctsWait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ctsWait.get(), 0u);
    EXPECT_TRUE(COM_Close(status));
    EXPECT_TRUE(COM_Close(data));
}

TEST_F(ResumeDelivery, ClosedPortWithCarrierRaisesRs232DetectedInstead) {
    // Carrier is on before the suspend, so the resume itself is the only news the port has to
    // report.
    port_->SetModemStatus(MS_RLSD_ON);
    COM_PowerDown(device_);
    COM_PowerUp(device_);
    EXPECT_TRUE(host::WaitForNotifications(NOTIFICATION_EVENT_RS232_DETECTED, 1, 10000));
    // Reported once.
    ASSERT_TRUE(WaitUntil([&] { return InterlockedCompareExchange(&port_->powerResumed, 0, 0) == 0; }));
    port_->Interrupt(INTR_MODEM);
    EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), 1u);
}

TEST_F(ResumeDelivery, PowerIoctlsFromAnApplicationHandOverToThePowerManager) {
    const DWORD_PTR handle = COM_Open(device_, GENERIC_READ_WRITE, 0);
    ASSERT_NE(handle, 0u);
    POWER_CAPABILITIES caps{};
    DWORD returned = 0;
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_POWER_CAPABILITIES, nullptr, 0, reinterpret_cast<PBYTE>(&caps),
                              sizeof(caps), &returned));
    EXPECT_EQ(returned, sizeof(caps));
    // DeviceDx has one bit per power state: 0x19 is binary 11001, bits 0, 3 and 4, so D0, D3 and
    // D4 are supported.
    EXPECT_EQ(caps.DeviceDx, 0x19);

    // The requested state travels in the output buffer, where the driver also leaves its answer.
    DWORD state = D4;
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_POWER_SET, nullptr, 0, reinterpret_cast<PBYTE>(&state), sizeof(state),
                              &returned));
    EXPECT_EQ(state, static_cast<DWORD>(D4));
    EXPECT_EQ(host::BusPowerState(kDevice), D4);

    // The system suspend now leaves the bus alone.
    COM_PowerDown(device_);
    // The history is compared as a whole, so a bus change made by COM_PowerDown would show up as a
    // second entry even if it were D4 again.
    EXPECT_EQ(host::BusPowerHistory(kDevice), (std::vector<CEDEVICE_POWER_STATE>{D4}));

    // The field and the last error are cleared first, so that values left by the successful call
    // cannot satisfy the checks below.
    caps.DeviceDx = 0;
    SetLastError(0);
    // 47 is one byte short of the structure, so the request must fail without writing a partial
    // answer.
    EXPECT_FALSE(COM_IOControl(handle, IOCTL_POWER_CAPABILITIES, nullptr, 0, reinterpret_cast<PBYTE>(&caps), 47,
                               &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(caps.DeviceDx, 0);
    EXPECT_TRUE(COM_Close(handle));
}

TEST_F(ResumeDelivery, DeinitRightAfterResumesStopsTheNotifierFirst) {
    const std::size_t before = host::LivePowerServiceCount();
    ASSERT_EQ(before, 1u);
    std::atomic<bool> stop{false};
    std::atomic<long> resumes{0};
    const DWORD_PTR device = device_;
    // A short pause on the clock after each resume, so that the teardown's own waits can end.
    sim::Thread resumer("resumer", [&] {
        while (!stop.load()) {
            COM_PowerUp(device);
            resumes++;
            sim::SleepFor(std::chrono::microseconds(10));
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return resumes.load() > 50; }));
    EXPECT_TRUE(COM_PreDeinit(device_));
    stop = true;
    resumer.join();
    EXPECT_TRUE(COM_Deinit(device_));
    device_ = 0;
    EXPECT_EQ(host::LivePowerServiceCount(), 0u);
}

}  // namespace
