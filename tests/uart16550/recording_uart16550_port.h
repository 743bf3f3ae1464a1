// Helpers shared by the 16550 port tests: a port whose calls into the port manager are recorded
// instead of made, and the registry keys that describe a generic port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/uart16550/uart16550_port.h"
#include "sim/clock_wait.h"

namespace u16550test {

struct ReportedEvents {
    DWORD events;
    DWORD modemStatus;
};

// Records comm events and interrupt notifications; everything else is the real port.
class TestPort : public Uart16550Port {
public:
    explicit TestPort(LPCWSTR activeKeyPath = nullptr) : Uart16550Port(activeKeyPath, nullptr, nullptr) {}

    BOOL ReportCommEvents(DWORD events, DWORD modemStatus) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reported_.push_back(ReportedEvents{events, modemStatus});
        return TRUE;
    }
    BOOL NotifyPortManager(DWORD interruptTypes) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (notified_.size() < 100000) notified_.push_back(interruptTypes);
        }
        notifyCount.fetch_add(1);
        return TRUE;
    }

    std::vector<ReportedEvents> TakeReported() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ReportedEvents> out;
        out.swap(reported_);
        return out;
    }
    DWORD ReportedUnion() {
        DWORD all = 0;
        for (const auto& r : TakeReported()) all |= r.events;
        return all;
    }
    std::vector<DWORD> Notified() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notified_;
    }

    std::atomic<std::uint64_t> notifyCount{0};

private:
    std::mutex mutex_;
    std::vector<ReportedEvents> reported_;
    std::vector<DWORD> notified_;
};

// Deletes a port the way its owners do: Shutdown first (no thread may still run in the object
// while its destructors run), then the virtual destructor.
struct ShutdownThenDelete {
    void operator()(Uart16550Port* port) const {
        if (port != nullptr) {
            port->Shutdown();
            delete port;
        }
    }
};
template <typename T>
using PortPtr = std::unique_ptr<T, ShutdownThenDelete>;

// Polls every simulated millisecond until the predicate holds or the simulated deadline passes.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return sim::PollUntil(done, timeout);
}

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline void SetDword(HKEY key, const std::u16string& name, DWORD value) {
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

inline void SetString(HKEY key, const std::u16string& name, const std::u16string& value) {
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// A device key under Drivers\BuiltIn and an active key naming it. Values absent from the
// description are not written.
struct PortKeys {
    std::u16string activePath;
    std::u16string devicePath;
    HKEY device = nullptr;
    HKEY active = nullptr;

    PortKeys(const std::string& name, const std::string& activeNumber) {
        devicePath = U16("Drivers\\BuiltIn\\" + name);
        activePath = U16("Drivers\\Active\\" + activeNumber);
        DWORD disposition = 0;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, devicePath.c_str(), 0, nullptr, 0, 0, nullptr, &device, &disposition);
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, activePath.c_str(), 0, nullptr, 0, 0, nullptr, &active, &disposition);
        SetString(active, u"Key", devicePath);
    }
    ~PortKeys() {
        if (device) RegCloseKey(device);
        if (active) RegCloseKey(active);
    }
    void Device(const std::u16string& value, DWORD v) { SetDword(device, value, v); }
    void Active(const std::u16string& value, DWORD v) { SetDword(active, value, v); }
    void Io(DWORD base, DWORD length) {
        Device(u"IoBase", base);
        Device(u"IoLen", length);
    }
    void Interrupt(DWORD irq) {
        Device(u"Irq", irq);
        Device(u"SysIntr", 16 + irq);
    }
    LPCWSTR path() const { return activePath.c_str(); }
};

}  // namespace u16550test
