// Bus access handles: one per CreateBusAccessHandle, standing for the device that the active key's
// "Key" names. The handle knows where the device's first window sits on the simulated bus, so
// that a bus power state of D3 or D4 can take the device's power away.
#include <map>
#include <memory>
#include <optional>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "driver/platform/registry.h"
#include "host/ddk_values.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/registry_access.h"
#include "sim/mutex.h"

namespace host {

namespace {

constexpr std::uintptr_t kBusHandleBase = 0xB0500000u;

struct BusHandle {
    BusHandleInfo info;
};

struct DevicePower {
    CEDEVICE_POWER_STATE state = D0;
    std::vector<CEDEVICE_POWER_STATE> history;
};

struct BusTable {
    sim::Mutex mutex;
    std::map<std::uintptr_t, BusHandle> handles TEVO_GUARDED_BY(mutex);
    std::uintptr_t next TEVO_GUARDED_BY(mutex) = 1;
    std::map<std::u16string, DevicePower> power TEVO_GUARDED_BY(mutex);  // by lower-cased device key path
    std::uint64_t translations TEVO_GUARDED_BY(mutex) = 0;
};

BusTable& Table() {
    static BusTable* table = new BusTable;
    return *table;
}

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

// The key path as stored: a leading backslash does not make another device.
std::u16string PowerKey(const BusHandleInfo& info) {
    std::u16string path = info.deviceKeyPath.empty() ? info.activeKeyPath : info.deviceKeyPath;
    if (!path.empty() && path.front() == u'\\') path.erase(0, 1);
    return Lower(path);
}

// Reads the active key's "Key" and "InterfaceType", and the device key's first window, through
// the host's own registry access (no key handles, no fault injection). The window sits in I/O
// space only when the interface is ISA; every other interface translates it to memory.
void Locate(const std::u16string& activeKeyPath, BusHandleInfo* info) {
    const std::optional<std::u16string> deviceKey = RegGetString(HKEY_LOCAL_MACHINE, activeKeyPath, u"Key");
    if (!deviceKey) return;
    info->deviceKeyPath = *deviceKey;
    const std::optional<DWORD> activeInterface = RegGetDword(HKEY_LOCAL_MACHINE, activeKeyPath, u"InterfaceType");
    DDKWINDOWINFO windows{};
    windows.cbSize = sizeof(windows);
    if (detail::ReadWindowInfo(detail::PathValueReader(HKEY_LOCAL_MACHINE, *deviceKey), &windows) != ERROR_SUCCESS) {
        return;
    }
    const DWORD interfaceType = activeInterface ? *activeInterface : windows.dwInterfaceType;
    if (windows.dwNumMemWindows > 0) {
        info->located = true;
        info->space = sim::Space::Memory;
        info->base = windows.memWindows[0].dwBase;
    } else if (windows.dwNumIoWindows > 0) {
        info->located = true;
        info->space = interfaceType == static_cast<DWORD>(Isa) ? sim::Space::Io : sim::Space::Memory;
        info->base = windows.ioWindows[0].dwBase;
    }
}

}  // namespace

std::size_t OpenBusHandleCount() {
    BusTable& table = Table();
    sim::MutexLock lock(table.mutex);
    return table.handles.size();
}

bool GetBusHandleInfo(HANDLE bus, BusHandleInfo* info) {
    BusTable& table = Table();
    sim::MutexLock lock(table.mutex);
    auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(bus));
    if (it == table.handles.end()) return false;
    if (info != nullptr) *info = it->second.info;
    return true;
}

CEDEVICE_POWER_STATE BusPowerState(const std::u16string& deviceKeyPath) {
    BusTable& table = Table();
    BusHandleInfo probe;
    probe.deviceKeyPath = deviceKeyPath;
    sim::MutexLock lock(table.mutex);
    auto it = table.power.find(PowerKey(probe));
    return it == table.power.end() ? D0 : it->second.state;
}

std::vector<CEDEVICE_POWER_STATE> BusPowerHistory(const std::u16string& deviceKeyPath) {
    BusTable& table = Table();
    BusHandleInfo probe;
    probe.deviceKeyPath = deviceKeyPath;
    sim::MutexLock lock(table.mutex);
    auto it = table.power.find(PowerKey(probe));
    return it == table.power.end() ? std::vector<CEDEVICE_POWER_STATE>{} : it->second.history;
}

std::uint64_t TranslationCount() {
    BusTable& table = Table();
    sim::MutexLock lock(table.mutex);
    return table.translations;
}

}  // namespace host

HANDLE CreateBusAccessHandle(LPCWSTR activeKeyPath) {
    host::InterruptController::Instance();  // device lines reach the controller from here on
    if (host::ShouldFail(host::Fault::BusAccessOpen)) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    if (activeKeyPath == nullptr || activeKeyPath[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string activePath(activeKeyPath);
    if (!host::RegKeyExists(HKEY_LOCAL_MACHINE, activePath)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    host::BusHandle handle;
    handle.info.activeKeyPath = activePath;
    host::Locate(activePath, &handle.info);
    host::BusTable& table = host::Table();
    sim::MutexLock lock(table.mutex);
    const std::uintptr_t value = host::kBusHandleBase + 4 * table.next++;
    table.handles.emplace(value, std::move(handle));
    return reinterpret_cast<HANDLE>(value);
}

void CloseBusAccessHandle(HANDLE bus) {
    host::BusTable& table = host::Table();
    sim::MutexLock lock(table.mutex);
    table.handles.erase(reinterpret_cast<std::uintptr_t>(bus));
}

BOOL SetDevicePowerState(HANDLE bus, CEDEVICE_POWER_STATE state, LPVOID reserved) {
    (void)reserved;
    if (state < D0 || state > D4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    host::BusTable& table = host::Table();
    host::BusHandleInfo info;
    bool wasPowered = true;
    {
        sim::MutexLock lock(table.mutex);
        auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(bus));
        if (it == table.handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        info = it->second.info;
        host::DevicePower& power = table.power[host::PowerKey(info)];
        wasPowered = power.state < D3;
        power.state = state;
        power.history.push_back(state);
    }
    // D3 and D4 take the device's power away; D0 to D2 give it back. The device is called outside
    // the table's lock: it has its own lock and may drive its interrupt line.
    const bool powered = state < D3;
    if (powered != wasPowered && info.located) {
        if (sim::BusDevice* device = sim::Bus::Instance().Find(info.space, info.base)) device->SetPowered(powered);
    }
    return TRUE;
}

BOOL TranslateBusAddr(HANDLE bus, INTERFACE_TYPE interfaceType, ULONG busNumber, PHYSICAL_ADDRESS busAddress,
                      PULONG addressSpace, PPHYSICAL_ADDRESS translatedAddress) {
    (void)busNumber;
    if (host::ShouldFail(host::Fault::AddressTranslation)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (addressSpace == nullptr || translatedAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    host::BusTable& table = host::Table();
    {
        sim::MutexLock lock(table.mutex);
        if (table.handles.find(reinterpret_cast<std::uintptr_t>(bus)) == table.handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        ++table.translations;
    }
    // The handheld's processor has no I/O space of its own: only an ISA bridge keeps it; every
    // other interface lands in memory space at the same physical address.
    if (interfaceType != Isa) *addressSpace = 0;
    *translatedAddress = busAddress;
    return TRUE;
}
