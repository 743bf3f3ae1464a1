// A port object on a registered device: the active key names the device key, as the device
// manager leaves them, and the port manager's record points back at the port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "driver/port_manager/port_device.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/kernel_objects.h"
#include "host/notifications.h"
#include "host/registry_access.h"
#include "sim/clock_wait.h"
#include "sim/sim_thread.h"
#include "tests/hardware/fake_port.h"
#include "tests/hardware/fake_port_manager.h"

inline constexpr char16_t kActiveKey[] = u"Drivers\\Active\\42";
inline constexpr char16_t kDeviceKey[] = u"Drivers\\BuiltIn\\TestSerial";

// Polls until done() holds or the limit of simulated time has passed.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return sim::PollUntil(done, limit);
}

// What a port holds from the platform; teardown must give all of it back.
struct ResourceCounts {
    std::size_t allocations = host::LiveAllocations();
    std::size_t handles = host::LiveHandles();
    std::size_t keys = host::OpenRegistryKeyCount();
    std::size_t buses = host::OpenBusHandleCount();
    std::size_t services = host::LivePowerServiceCount();
    bool operator==(const ResourceCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ResourceCounts& c) {
    return out << "{allocations " << c.allocations << ", handles " << c.handles << ", keys " << c.keys
               << ", buses " << c.buses << ", services " << c.services << "}";
}

class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ResetFaults();
        host::ClearNotifications();
        fake_pm::Reset();
        FakePort::lateCalls = 0;
        host::RegSetString(HKEY_LOCAL_MACHINE, kActiveKey, u"Key", kDeviceKey);
        host::RegSetString(HKEY_LOCAL_MACHINE, kDeviceKey, u"Prefix", u"COM");
        device = PortDevice{};
    }
    void TearDown() override { Destroy(); }

    // Constructs (and initialises) a port the way the factory does.
    FakePort* Make(bool init = true, LPCWSTR path = kActiveKey) {
        port = new (std::nothrow) FakePort(path, &device, nullptr);
        if (port != nullptr) {
            device.hardwareContext = port;
            if (init) {
                EXPECT_TRUE(port->Init());
            }
        }
        return port;
    }
    // The factory's and HardwareOps::Deinit's teardown.
    void Destroy() {
        if (port != nullptr) {
            port->Shutdown();
            delete port;
            port = nullptr;
        }
    }

    host::PowerServiceRecord ServiceRecord() {
        host::PowerServiceRecord record;
        const auto services = host::PowerServices();
        EXPECT_FALSE(services.empty());
        if (!services.empty()) { EXPECT_TRUE(host::GetPowerServiceRecord(services.back(), &record)); }
        return record;
    }

    PortDevice device{};
    FakePort* port = nullptr;
};
