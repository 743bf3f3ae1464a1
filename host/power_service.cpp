// The device power service: keeps a device's power state and asks the driver's callback to reach
// a new one. A set runs the callback synchronously on the caller's thread; requests are tokens
// that are recorded (the host never lowers a device's state on its own, so a request changes
// nothing else).
#include <map>
#include <memory>
#include <mutex>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "driver/platform/power.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "sim/clock_mutex.h"
#include "sim/mutex.h"

namespace host {

namespace {

constexpr std::uintptr_t kPowerHandleBase = 0x90500000u;

// Guards the table and the record and requests of every service in it.
sim::Mutex& TableLock();

struct Service {
    Service(DEVICE_POWER_CALLBACK callback, LPVOID context, DWORD flags, DWORD timeoutMs)
        : callback(callback), context(context) {
        record.flags = flags;
        record.timeoutMs = timeoutMs;
    }

    // Fixed at creation, read without a lock.
    const DEVICE_POWER_CALLBACK callback;
    const LPVOID context;
    // Serialises sets of one service; recursive so that a callback may set the state again. A
    // clock mutex: a set waiting for another one waits in simulated time. It guards no field, and
    // is held through std::lock_guard (the clock mutex carries no lock annotations).
    sim::ClockMutex setLock;
    PowerServiceRecord record TEVO_GUARDED_BY(TableLock());
    std::map<DWORD_PTR, bool> pending TEVO_GUARDED_BY(TableLock());  // outstanding request tokens
};

struct ServiceTable {
    sim::Mutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<Service>> services TEVO_GUARDED_BY(TableLock());  // all ever created
    std::vector<HANDLE> order TEVO_GUARDED_BY(TableLock());
    std::uintptr_t nextHandle TEVO_GUARDED_BY(TableLock()) = 1;
    DWORD_PTR nextToken TEVO_GUARDED_BY(TableLock()) = 1;
};

ServiceTable& Table() {
    static ServiceTable* table = new ServiceTable;
    return *table;
}

sim::Mutex& TableLock() { return Table().mutex; }

// A live (not destroyed) service, or null.
std::shared_ptr<Service> Live(HANDLE handle) {
    ServiceTable& table = Table();
    sim::MutexLock lock(TableLock());
    auto it = table.services.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.services.end() || it->second->record.destroyed) return nullptr;
    return it->second;
}

bool ValidState(CEDEVICE_POWER_STATE state) { return state >= D0 && state <= D4; }

}  // namespace

std::vector<HANDLE> PowerServices() {
    ServiceTable& table = Table();
    sim::MutexLock lock(TableLock());
    return table.order;
}

bool GetPowerServiceRecord(HANDLE service, PowerServiceRecord* record) {
    ServiceTable& table = Table();
    sim::MutexLock lock(TableLock());
    auto it = table.services.find(reinterpret_cast<std::uintptr_t>(service));
    if (it == table.services.end()) return false;
    if (record != nullptr) *record = it->second->record;
    return true;
}

std::size_t LivePowerServiceCount() {
    ServiceTable& table = Table();
    sim::MutexLock lock(TableLock());
    std::size_t count = 0;
    for (const auto& [handle, service] : table.services) {
        if (!service->record.destroyed) ++count;
    }
    return count;
}

}  // namespace host

HANDLE DevicePowerCreate(DEVICE_POWER_CALLBACK callback, LPVOID context, DWORD flags, DWORD timeoutMs) {
    if (host::ShouldFail(host::Fault::PowerServiceCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (callback == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto service = std::make_shared<host::Service>(callback, context, flags, timeoutMs);
    host::ServiceTable& table = host::Table();
    sim::MutexLock lock(host::TableLock());
    const std::uintptr_t value = host::kPowerHandleBase + 4 * table.nextHandle++;
    table.services.emplace(value, std::move(service));
    table.order.push_back(reinterpret_cast<HANDLE>(value));
    return reinterpret_cast<HANDLE>(value);
}

void DevicePowerDestroy(HANDLE service) {
    host::ServiceTable& table = host::Table();
    std::shared_ptr<host::Service> destroyed;
    {
        sim::MutexLock lock(host::TableLock());
        auto it = table.services.find(reinterpret_cast<std::uintptr_t>(service));
        if (it == table.services.end()) return;
        it->second->record.destroyed = true;
        destroyed = it->second;
    }
    // A set already running finishes before the service is gone; later ones see it destroyed, so
    // the callback never reaches an owner that has destroyed its service.
    std::lock_guard<sim::ClockMutex> waitForSet(destroyed->setLock);
}

DWORD_PTR DevicePowerRequest(HANDLE service, CEDEVICE_POWER_STATE state) {
    std::shared_ptr<host::Service> live = host::Live(service);
    if (!live || !host::ValidState(state)) {
        SetLastError(live ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    host::ServiceTable& table = host::Table();
    sim::MutexLock lock(host::TableLock());
    const DWORD_PTR token = table.nextToken++;
    live->pending[token] = true;
    live->record.requests.push_back(host::PowerRequestRecord{token, state});
    return token;
}

BOOL DevicePowerRelease(HANDLE service, DWORD_PTR request) {
    std::shared_ptr<host::Service> live = host::Live(service);
    if (!live) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    sim::MutexLock lock(host::TableLock());
    if (live->pending.erase(request) == 0) {
        ++live->record.failedReleases;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    live->record.releases.push_back(request);
    return TRUE;
}

CEDEVICE_POWER_STATE DevicePowerGetState(HANDLE service) {
    std::shared_ptr<host::Service> live = host::Live(service);
    if (!live) {
        SetLastError(ERROR_INVALID_HANDLE);
        return PwrDeviceUnspecified;
    }
    sim::MutexLock lock(host::TableLock());
    return live->record.state;
}

DWORD DevicePowerSetState(HANDLE service, CEDEVICE_POWER_STATE state, DWORD flags) {
    (void)flags;
    std::shared_ptr<host::Service> live = host::Live(service);
    if (!live) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!host::ValidState(state)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<sim::ClockMutex> setLock(live->setLock);
    {
        sim::MutexLock lock(host::TableLock());
        if (live->record.destroyed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    // The callback runs without the table's lock: it reaches the driver, which may call back in.
    const CEDEVICE_POWER_STATE reached = live->callback(live->context, state);
    const DWORD result = reached == state ? 1u : 0u;
    sim::MutexLock lock(host::TableLock());
    if (host::ValidState(reached)) live->record.state = reached;
    live->record.sets.push_back(host::PowerSetRecord{state, reached, result});
    return result;
}
