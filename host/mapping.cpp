// MmMapIoSpace and MmUnmapIoSpace: a mapping is only an entry in a table. The address handed out
// is synthetic (never host memory), so every register access has to go through the accessors,
// which look the address up here and reach the simulated device at the physical address.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "host/mapping_table.h"
#include "sim/mutex.h"

namespace host {

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
// In the upper half of the 64-bit address space, which no user process is given: no host memory
// can lie there.
constexpr std::uintptr_t kWindowBase = 0xC000'0000'0000'0000u;
constexpr unsigned kSlotShift = 36;
#else
// 32-bit pointers leave no unused half: the window is address space reserved without access
// rights, so nothing else is ever placed there and a dereference faults.
constexpr std::uintptr_t kPageBytes = 0x1000;
constexpr std::uintptr_t kWindowBytes = std::uintptr_t{256} << 20;
#endif

// Filled in before it is put in the table and fixed from then on, so a thread that holds a reference
// reads it without the lock; only the counters change, and they are atomics.
struct Mapping {
    std::uintptr_t address;
    std::uint64_t physical;
    std::uint32_t length;
    bool cached;
    std::uintptr_t slotStart = 0;  // the address range the mapping holds, its guard page included
    std::uintptr_t slotEnd = 0;
    // Atomic because ResolveMapped counts accesses while holding the table lock only in shared
    // mode, so several threads may increment at once.
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
};

struct MappingTable {
    MappingTable();

    mutable sim::SharedMutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<Mapping>> live TEVO_GUARDED_BY(mutex);  // by address
    // Changes with every map and unmap: a thread's cached lookup holds while it is unchanged.
    std::atomic<std::uint64_t> version{1};
    std::uint64_t nextSlot TEVO_GUARDED_BY(mutex) = 0;
    // Mapped addresses lie in [windowStart, windowEnd]: set by the constructor, then read without
    // the lock.
    std::uintptr_t windowStart = 0;
    std::uintptr_t windowEnd = 0;
    std::uintptr_t nextFree TEVO_GUARDED_BY(mutex) = 0;  // 32-bit pointers: where the next slot is looked for
    std::atomic<std::uint64_t> maps{0};
    std::atomic<std::uint64_t> failedMaps{0};
    std::atomic<std::uint64_t> unmaps{0};
    std::atomic<std::uint64_t> badUnmaps{0};
    std::atomic<std::uint64_t> unmappedAccesses{0};
};

MappingTable::MappingTable() {
#if UINTPTR_MAX > 0xFFFFFFFFu
    windowStart = kWindowBase;
    windowEnd = UINTPTR_MAX;
#else
    void* reserved = mmap(nullptr, kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved != MAP_FAILED) {  // without it every mapping is refused
        windowStart = reinterpret_cast<std::uintptr_t>(reserved);
        windowEnd = windowStart + (kWindowBytes - 1);
        nextFree = windowStart;
    }
#endif
}

MappingTable& Table() {
    static MappingTable* table = new MappingTable;
    return *table;
}

#if UINTPTR_MAX <= 0xFFFFFFFFu
// Finds room for a slot of `span` bytes from where the last one ended, wrapping to the window's
// start once and stepping over the slots of live mappings.
bool PlaceSlotLocked(MappingTable& table, std::uint64_t span, std::uintptr_t* start) TEVO_REQUIRES(table.mutex) {
    if (table.windowStart == 0 || span > kWindowBytes) return false;
    std::uintptr_t at = table.nextFree;
    bool wrapped = false;
    for (std::size_t step = 0; step <= 2 * table.live.size() + 2; ++step) {
        if (table.windowEnd - at + 1 < span) {
            if (wrapped) return false;
            wrapped = true;
            at = table.windowStart;
            continue;
        }
        const Mapping* blocking = nullptr;
        for (const auto& [address, mapping] : table.live) {
            if (mapping->slotStart < at + span && mapping->slotEnd > at) {
                blocking = mapping.get();
                break;
            }
        }
        if (blocking == nullptr) {
            *start = at;
            table.nextFree = at + static_cast<std::uintptr_t>(span);
            return true;
        }
        at = blocking->slotEnd;
    }
    return false;
}
#endif

// The mapping whose range holds the address.
Mapping* FindLocked(MappingTable& table, std::uintptr_t address) TEVO_REQUIRES_SHARED(table.mutex) {
    auto it = table.live.upper_bound(address);
    if (it == table.live.begin()) return nullptr;
    --it;
    Mapping* mapping = it->second.get();
    return address - mapping->address < mapping->length ? mapping : nullptr;
}

}  // namespace

namespace detail {

bool ResolveMapped(std::uintptr_t address, bool write, std::uint64_t* physical) {
    if (!IsMappedAddress(address)) return false;
    MappingTable& table = Table();
    // The mapping a thread used last: a driver's accesses go to one window after another, and
    // the table rarely changes, so most lookups take no lock.
    thread_local std::uint64_t cachedVersion = 0;
    thread_local std::shared_ptr<Mapping> cached;
    const std::uint64_t version = table.version.load(std::memory_order_acquire);
    if (!(cached && cachedVersion == version && address - cached->address < cached->length)) {
        sim::ReaderLock lock(table.mutex);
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
    sim::ReaderLock lock(table.mutex);
    std::vector<MappingInfo> result;
    for (const auto& [address, mapping] : table.live) {
        result.push_back(MappingInfo{mapping->address, mapping->physical, mapping->length, mapping->cached,
                                     mapping->reads.load(), mapping->writes.load()});
    }
    return result;
}

std::size_t LiveMappingCount() {
    MappingTable& table = Table();
    sim::ReaderLock lock(table.mutex);
    return table.live.size();
}

std::size_t LiveMappingsOf(std::uint64_t physical, std::uint32_t length) {
    MappingTable& table = Table();
    sim::ReaderLock lock(table.mutex);
    std::size_t count = 0;
    for (const auto& [address, mapping] : table.live) {
        if (mapping->physical == physical && mapping->length == length) ++count;
    }
    return count;
}

// Each total is loaded separately without the table lock, so the values may come from slightly
// different moments while other threads map or access.
MappingCounters MappingStats() {
    MappingTable& table = Table();
    return MappingCounters{table.maps.load(), table.failedMaps.load(), table.unmaps.load(), table.badUnmaps.load(),
                           table.unmappedAccesses.load()};
}

bool IsMappedAddress(std::uintptr_t address) {
    const MappingTable& table = Table();
    return table.windowStart != 0 && address >= table.windowStart && address <= table.windowEnd;
}

bool PhysicalAddressOf(std::uintptr_t address, std::uint64_t* physical) {
    if (!IsMappedAddress(address)) return false;
    MappingTable& table = Table();
    sim::ReaderLock lock(table.mutex);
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
    sim::WriterLock lock(table.mutex);
#if UINTPTR_MAX > 0xFFFFFFFFu
    const std::uint64_t slot = table.nextSlot++;
    mapping->slotStart = host::kWindowBase + (static_cast<std::uintptr_t>(slot) << host::kSlotShift);
    mapping->slotEnd = mapping->slotStart + (std::uintptr_t{1} << host::kSlotShift);
    mapping->address = mapping->slotStart + static_cast<std::uintptr_t>(physical & 0xFFFFFFFFu);
#else
    const std::uint64_t pageOffset = physical & (host::kPageBytes - 1);
    const std::uint64_t pages = (pageOffset + bytes + host::kPageBytes - 1) / host::kPageBytes;
    std::uintptr_t slotStart = 0;
    if (!host::PlaceSlotLocked(table, (pages + 1) * host::kPageBytes, &slotStart)) {
        table.failedMaps.fetch_add(1);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    table.nextSlot++;
    mapping->slotStart = slotStart;
    mapping->slotEnd = slotStart + static_cast<std::uintptr_t>((pages + 1) * host::kPageBytes);
    mapping->address = slotStart + static_cast<std::uintptr_t>(pageOffset);
#endif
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
    sim::WriterLock lock(table.mutex);
    auto it = table.live.find(address);
    if (it == table.live.end()) {
        table.badUnmaps.fetch_add(1);
        return;
    }
    table.live.erase(it);
    table.version.fetch_add(1, std::memory_order_release);
    table.unmaps.fetch_add(1);
}
