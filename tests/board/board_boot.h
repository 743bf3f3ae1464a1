// A simulated handheld with the registry of config/handheld.reg, and its serial ports brought up
// the way the device manager brings them up: an active key naming the device key, then COM_Init.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "driver/hardware/hardware_object.h"
#include "driver/hardware/uart_port.h"
#include "driver/port_manager/port_device.h"
#include "driver/platform/platform.h"
#include "sim/handheld.h"

namespace board_test {

std::string HandheldRegPath();
// A fresh registry holding config/handheld.reg (or the given text).
void LoadHandheldRegistry();
void LoadRegistryText(const std::string& text);

std::u16string DeviceKeyPath(int com);
// Creates "Drivers\Active\NN" naming the port's device key; returns its path.
std::u16string CreateActiveKey(int com);

// The port manager's default divisor table, for port objects built without COM_Init.
void FillDefaultDivisors(PortDevice* device);

class BoardBoot {
public:
    // Loads the registry from config/handheld.reg unless told not to (the caller then loads one).
    explicit BoardBoot(sim::HandheldOptions options = {}, bool loadRegistry = true);
    ~BoardBoot();
    BoardBoot(const BoardBoot&) = delete;
    BoardBoot& operator=(const BoardBoot&) = delete;

    sim::Handheld& hw() { return *handheld_; }

    // COM_Init of the port; the device context (0 on failure).
    DWORD_PTR Init(int com);
    void Deinit(int com);
    PortDevice* Device(int com);
    UartPort* Port(int com);
    template <typename T>
    T* PortAs(int com) {
        return dynamic_cast<T*>(Port(com));
    }

    // COM_Open with read and write access; 0 on failure.
    DWORD_PTR Open(int com);
    void Close(DWORD_PTR handle);

private:
    std::unique_ptr<sim::Handheld> handheld_;
    std::map<int, DWORD_PTR> contexts_;
    std::map<DWORD_PTR, int> handles_;
};

// A port object built straight through the factory, without the port manager: for register
// details of Init. Owns a zero-filled device record with the default divisors and "Enable" 1.
class DirectPort {
public:
    DirectPort(int com, DWORD deviceArrayIndex);
    ~DirectPort();
    DirectPort(const DirectPort&) = delete;
    DirectPort& operator=(const DirectPort&) = delete;

    UartPort* port() const { return port_; }
    template <typename T>
    T* as() const {
        return dynamic_cast<T*>(port_);
    }
    PortDevice device{};

private:
    UartPort* port_ = nullptr;
};

}  // namespace board_test
