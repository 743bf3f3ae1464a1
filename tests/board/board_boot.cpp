/*
 * Prepares the registry and the simulated hardware so that tests can drive the serial driver
 * through its COM_ entry points or through its port factory alone. BoardBoot remembers the
 * contexts and handles it obtained so that it can release them, handles before contexts. Tests
 * change registry values between construction and Init, because construction by default reloads
 * the registry. Open needs an earlier successful Init of the same port. DirectPort skips the port
 * manager and supplies its own device record.
 */
#include "tests/board/board_boot.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "host/reg_file.h"
#include "host/registry_access.h"

#ifndef TEVO_CONFIG_DIR
#error "TEVO_CONFIG_DIR must name the folder of handheld.reg"
#endif

namespace board_test {

std::string HandheldRegPath() { return std::string(TEVO_CONFIG_DIR) + "/handheld.reg"; }

void LoadHandheldRegistry() {
    host::ClearRegistry();
    std::string error;
    // A failed ASSERT_TRUE returns from this function only, so the caller goes on with the failure
    // recorded.
    ASSERT_TRUE(host::LoadRegFile(HandheldRegPath(), &error)) << error;
}

void LoadRegistryText(const std::string& text) {
    host::ClearRegistry();
    std::string error;
    ASSERT_TRUE(host::LoadRegText(text, "saved.reg", &error)) << error;
}

std::u16string DeviceKeyPath(int com) {
    // The number becomes a single character, 4 giving '4', so the path is right only for ports 0
    // to 9.
    return u"Drivers\\BuiltIn\\COM" + std::u16string(1, static_cast<char16_t>(u'0' + com));
}

std::u16string CreateActiveKey(int com) {
    std::u16string path = u"Drivers\\Active\\0" + std::u16string(1, static_cast<char16_t>(u'0' + com));
    host::RegSetString(HKEY_LOCAL_MACHINE, path, u"Key", DeviceKeyPath(com));
    host::RegSetString(HKEY_LOCAL_MACHINE, path, u"Name",
                       u"COM" + std::u16string(1, static_cast<char16_t>(u'0' + com)) + u":");
    return path;
}

void FillDefaultDivisors(PortDevice* device) {
    // Each divisor is 921600 divided by its rate, for example 921600 / 9600 = 96.
    static const BaudDivisor kDefaults[BAUD_DIVISOR_COUNT] = {
        {50, 18432}, {75, 12288}, {150, 6144}, {300, 3072},   {600, 1536},   {1200, 768},
        {1800, 512}, {2400, 384}, {3600, 256}, {4800, 192},   {7200, 128},   {9600, 96},
        {12800, 72}, {14400, 64}, {19200, 48}, {23040, 40},   {28800, 32},   {38400, 24},
        {57600, 16}, {115200, 8}, {230400, 4}, {921600, 1},
    };
    for (DWORD i = 0; i < BAUD_DIVISOR_COUNT; ++i) device->baudDivisors[i] = kDefaults[i];
}

BoardBoot::BoardBoot(sim::HandheldOptions options, bool loadRegistry) {
    if (loadRegistry) LoadHandheldRegistry();
    handheld_ = std::make_unique<sim::Handheld>(options);
}

BoardBoot::~BoardBoot() {
    // Order matters: handles were opened on the contexts, and the driver still works on the
    // simulated hardware while it closes them, so Teardown comes last.
    for (auto& [handle, com] : handles_) COM_Close(handle);
    handles_.clear();
    for (auto& [com, context] : contexts_) {
        if (context != 0) COM_Deinit(context);
    }
    contexts_.clear();
    handheld_->Teardown();
}

DWORD_PTR BoardBoot::Init(int com) {
    const std::u16string active = CreateActiveKey(com);
    const DWORD_PTR context = COM_Init(active.c_str(), nullptr);
    if (context != 0) contexts_[com] = context;
    return context;
}

void BoardBoot::Deinit(int com) {
    auto it = contexts_.find(com);
    if (it == contexts_.end()) return;
    // Handles of other ports stay open; erase returns the next iterator, which keeps the loop
    // valid while entries are removed.
    for (auto h = handles_.begin(); h != handles_.end();) {
        if (h->second == com) {
            COM_Close(h->first);
            h = handles_.erase(h);
        } else {
            ++h;
        }
    }
    COM_Deinit(it->second);
    contexts_.erase(it);
}

PortDevice* BoardBoot::Device(int com) {
    auto it = contexts_.find(com);
    // The context value from COM_Init is the PortDevice pointer itself, cast to an integer.
    return it == contexts_.end() ? nullptr : reinterpret_cast<PortDevice*>(it->second);
}

UartPort* BoardBoot::Port(int com) {
    PortDevice* device = Device(com);
    return device == nullptr ? nullptr : static_cast<UartPort*>(device->hardwareContext);
}

DWORD_PTR BoardBoot::Open(int com) {
    PortDevice* device = Device(com);
    if (device == nullptr) return 0;
    const DWORD_PTR handle =
        COM_Open(reinterpret_cast<DWORD_PTR>(device), GENERIC_READ | GENERIC_WRITE, 0);
    if (handle != 0) handles_[handle] = com;
    return handle;
}

void BoardBoot::Close(DWORD_PTR handle) {
    // An unknown or already closed handle is ignored, and erasing the entry keeps the destructor
    // from closing it again.
    if (handles_.erase(handle) != 0) COM_Close(handle);
}

DirectPort::DirectPort(int com, DWORD deviceArrayIndex) {
    device.enabled = 1;
    FillDefaultDivisors(&device);
    const std::u16string active = CreateActiveKey(com);
    port_ = CreatePortObject(active.c_str(), &device, nullptr, deviceArrayIndex);
}

DirectPort::~DirectPort() {
    if (port_ != nullptr) {
        port_->Shutdown();
        delete port_;
    }
}

}  // namespace board_test
