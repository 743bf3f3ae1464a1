// MmMapIoSpace and MmUnmapIoSpace: a mapping is only an entry in a table. The address handed out
// is synthetic (never host memory), so every register access has to go through the accessors,
// which look the address up here and reach the simulated device at the physical address.
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "host/mapping_table.h"

namespace host {

namespace {

struct Mapping {
    std::uintptr_t address;
    std::uint64_t physical;
    std::uint32_t length;
    bool cached;
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
};

struct MappingTable {
    mutable std::shared_mutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<Mapping>> live;  // by address
    // Changes with every map and unmap: a thread's cached lookup holds while it is unchanged.
    std::atomic<std::uint64_t> version{1};
    std::uint64_t nextSlot = 0;
    std::atomic<std::uint64_t> maps{0};
    std::atomic<std::uint64_t> failedMaps{0};
    std::atomic<std::uint64_t> unmaps{0};
    std::atomic<std::uint64_t> badUnmaps{0};
    std::atomic<std::uint64_t> unmappedAccesses{0};
};

MappingTable& Table() {
    static MappingTable* table = new MappingTable;
    return *table;
}

// The mapping whose range holds the address; the caller holds the table lock.
Mapping* FindLocked(MappingTable& table, std::uintptr_t address) {
    auto it = table.live.upper_bound(address);
    if (it == table.live.begin()) return nullptr;
    --it;
    Mapping* mapping = it->second.get();
    return address - mapping->address < mapping->length ? mapping : nullptr;
}

}  // namespace

namespace detail {

bool ResolveMapped(std::uintptr_t address, bool write, std::uint64_t* physical) {
    if (address < kMappedWindowBase) return false;
    MappingTable& table = Table();
    // The mapping a thread used last: a driver's accesses go to one window after another, and
    // the table rarely changes, so most lookups take no lock.
    thread_local std::uint64_t cachedVersion = 0;
    thread_local std::shared_ptr<Mapping> cached;
    const std::uint64_t version = table.version.load(std::memory_order_acquire);
    if (!(cached && cachedVersion == version && address - cached->address < cached->length)) {
        std::shared_lock<std::shared_mutex> lock(table.mutex);
        Mapping* mapping = FindLocked(table, address);
        if (mapping == nullptr) return false;
        cached = table.live.at(mapping->address);
        cachedVersion = table.version.load(std::memory_order_relaxed);
    }
    *physical = cached->physical + (address - cached->address);
    (write ? cached->writes : cached->reads).fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CountUnmappedAccess() { Table().unmappedAccesses.fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

std::vector<MappingInfo> LiveMappings() {
    MappingTable& table = Table();
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    std::vector<MappingInfo> result;
    for (const auto& [address, mapping] : table.live) {
        result.push_back(MappingInfo{mapping->address, mapping->physical, mapping->length, mapping->cached,
                                     mapping->reads.load(), mapping->writes.load()});
    }
    return result;
}

std::size_t LiveMappingCount() {
    MappingTable& table = Table();
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    return table.live.size();
}

std::size_t LiveMappingsOf(std::uint64_t physical, std::uint32_t length) {
    MappingTable& table = Table();
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    std::size_t count = 0;
    for (const auto& [address, mapping] : table.live) {
        if (mapping->physical == physical && mapping->length == length) ++count;
    }
    return count;
}

MappingCounters MappingStats() {
    MappingTable& table = Table();
    return MappingCounters{table.maps.load(), table.failedMaps.load(), table.unmaps.load(), table.badUnmaps.load(),
                           table.unmappedAccesses.load()};
}

bool PhysicalAddressOf(std::uintptr_t address, std::uint64_t* physical) {
    if (address < kMappedWindowBase) return false;
    MappingTable& table = Table();
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    Mapping* mapping = FindLocked(table, address);
    if (mapping == nullptr) return false;
    if (physical != nullptr) *physical = mapping->physical + (address - mapping->address);
    return true;
}

}  // namespace host

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, ULONG bytes, BOOL cacheEnable) {
    host::InterruptController::Instance();  // device lines reach the controller from here on
    host::MappingTable& table = host::Table();
    if (host::ShouldFail(host::Fault::Mapping) || bytes == 0 || physicalAddress.QuadPart < 0) {
        table.failedMaps.fetch_add(1);
        SetLastError(bytes == 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const std::uint64_t physical = static_cast<std::uint64_t>(physicalAddress.QuadPart);
    auto mapping = std::make_shared<host::Mapping>();
    mapping->physical = physical;
    mapping->length = bytes;
    mapping->cached = cacheEnable != FALSE;
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    const std::uint64_t slot = table.nextSlot++;
    mapping->address = host::kMappedWindowBase + (static_cast<std::uintptr_t>(slot) << host::kMappingSlotShift) +
                       static_cast<std::uintptr_t>(physical & 0xFFFFFFFFu);
    const std::uintptr_t address = mapping->address;
    table.live.emplace(address, std::move(mapping));
    table.version.fetch_add(1, std::memory_order_release);
    table.maps.fetch_add(1);
    return reinterpret_cast<PVOID>(address);
}

void MmUnmapIoSpace(PVOID baseAddress, ULONG bytes) {
    // The whole mapping is released whatever length is given (0 included), as on the handheld,
    // whose unmap call releases the region that the map call reserved.
    (void)bytes;
    host::MappingTable& table = host::Table();
    const auto address = reinterpret_cast<std::uintptr_t>(baseAddress);
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    auto it = table.live.find(address);
    if (it == table.live.end()) {
        table.badUnmaps.fetch_add(1);
        return;
    }
    table.live.erase(it);
    table.version.fetch_add(1, std::memory_order_release);
    table.unmaps.fetch_add(1);
}
