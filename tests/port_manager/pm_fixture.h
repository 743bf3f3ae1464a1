// Shared set-up of the port-manager tests: a device key in the registry, COM_Init over the test
// port, handles, and small wrappers around the I/O control codes. Waits and times are those of
// the simulation's clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/port_manager.h"
#include "host/fault_injection.h"
#include "host/kernel_objects.h"
#include "host/reg_file.h"
#include "host/registry_access.h"
#include "host/strings_util.h"
#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"
#include "tests/support/sim_async.h"
#include "tests/support/scripted_port.h"

namespace pmtest {

using testsupport::Async;
using testsupport::PortCall;
using testsupport::TestPort;

inline constexpr char16_t kActivePath[] = u"Drivers\\Active\\42";
inline constexpr char16_t kDevicePath[] = u"Drivers\\BuiltIn\\TestSerial";

// Polls until pred holds or the simulated deadline passes.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    return sim::PollUntil(pred, std::chrono::milliseconds(timeoutMs));
}

// Waits until a thread is blocked on the event (a read on receiveEvent, a comm-event wait on a
// handle's commEvent, a write on transmitDoneEvent).
inline bool WaitForWaiter(HANDLE event, std::size_t count = 1, int timeoutMs = 5000) {
    return WaitUntil([&] { return host::WaitingThreadCount(event) >= count; }, timeoutMs);
}

inline sim::SimClock::time_point Now() { return sim::SimClock::now(); }

// Simulated milliseconds from `start` to `end` (now by default).
inline long long MillisSince(sim::SimClock::time_point start, sim::SimClock::time_point end = Now()) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

inline std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

// The registry of one port: the active key naming the device key, and the device key's values.
inline void WriteActiveKey() {
    host::RegSetString(HKEY_LOCAL_MACHINE, kActivePath, u"Key", kDevicePath);
}

inline void WriteDeviceDword(const std::u16string& name, DWORD value) {
    host::RegSetDword(HKEY_LOCAL_MACHINE, kDevicePath, name, value);
}

inline BOOL Ioctl(DWORD_PTR handle, DWORD code, const void* input, DWORD inputLength, void* output,
                  DWORD outputLength, DWORD* returned) {
    return COM_IOControl(handle, code, static_cast<PBYTE>(const_cast<void*>(input)), inputLength,
                         static_cast<PBYTE>(output), outputLength, returned);
}

template <typename T>
BOOL IoctlIn(DWORD_PTR handle, DWORD code, const T& value) {
    return Ioctl(handle, code, &value, sizeof(T), nullptr, 0, nullptr);
}

template <typename T>
T IoctlOut(DWORD_PTR handle, DWORD code, BOOL* ok = nullptr) {
    T value{};
    DWORD returned = 0;
    BOOL result = Ioctl(handle, code, nullptr, 0, &value, sizeof(T), &returned);
    if (ok != nullptr) *ok = result;
    return value;
}

inline DCB GetDcb(DWORD_PTR handle) { return IoctlOut<DCB>(handle, IOCTL_SERIAL_GET_DCB); }
inline BOOL SetDcb(DWORD_PTR handle, const DCB& dcb) { return IoctlIn(handle, IOCTL_SERIAL_SET_DCB, dcb); }
inline BOOL SetTimeouts(DWORD_PTR handle, DWORD interval, DWORD multiplier, DWORD constant,
                        DWORD writeMultiplier = 0, DWORD writeConstant = 0) {
    COMMTIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
    return IoctlIn(handle, IOCTL_SERIAL_SET_TIMEOUTS, t);
}
inline BOOL SetWaitMask(DWORD_PTR handle, DWORD mask) { return IoctlIn(handle, IOCTL_SERIAL_SET_WAIT_MASK, mask); }
inline BOOL Purge(DWORD_PTR handle, DWORD flags) { return IoctlIn(handle, IOCTL_SERIAL_PURGE, flags); }
inline SERIAL_DEV_STATUS CommStatus(DWORD_PTR handle) {
    return IoctlOut<SERIAL_DEV_STATUS>(handle, IOCTL_SERIAL_GET_COMMSTATUS);
}

// WAIT_ON_MASK: result, events, returned count.
struct WaitResult {
    BOOL ok = FALSE;
    DWORD events = 0xDEADBEEF;
    DWORD returned = 0;
    DWORD error = 0;
};
inline WaitResult WaitOnMask(DWORD_PTR handle) {
    WaitResult r;
    SetLastError(0);
    r.ok = Ioctl(handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &r.events, sizeof(DWORD), &r.returned);
    r.error = GetLastError();
    return r;
}

// A port brought up by COM_Init over the test port, torn down at the end of the test.
class PortManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ClearRegistry();
        host::ResetFaults();
        testsupport::SetPortSetup(nullptr);
        WriteActiveKey();
        WriteDeviceDword(u"DeviceArrayIndex", 7);
    }

    void TearDown() override {
        host::ResetFaults();
        if (device_ != 0) {
            COM_PreDeinit(device_);
            COM_Deinit(device_);
            device_ = 0;
        }
        testsupport::SetPortSetup(nullptr);
    }

    // COM_Init on the test registry; fails the test when it returns 0.
    DWORD_PTR Init() {
        device_ = COM_Init(kActivePath, nullptr);
        EXPECT_NE(device_, 0u);
        return device_;
    }

    void Deinit() {
        ASSERT_NE(device_, 0u);
        EXPECT_TRUE(COM_Deinit(device_));
        device_ = 0;
    }

    DWORD_PTR Open(DWORD access = GENERIC_READ | GENERIC_WRITE) {
        DWORD_PTR handle = COM_Open(device_, access, 0);
        EXPECT_NE(handle, 0u) << "COM_Open failed, error " << GetLastError();
        return handle;
    }

    PortDevice* port() const { return reinterpret_cast<PortDevice*>(device_); }
    TestPort* hw() const { return TestPort::For(port()); }
    static OpenContext* ctx(DWORD_PTR handle) { return reinterpret_cast<OpenContext*>(handle); }

    DWORD_PTR device_ = 0;
};

}  // namespace pmtest
