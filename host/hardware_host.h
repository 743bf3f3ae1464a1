// Host-side view of the DDK, bus, interrupt and power services: what tests, the board simulation
// and tools use to configure and observe them. The driver never includes this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/platform/power.h"
#include "driver/platform/types.h"
#include "host/interrupt_controller.h"
#include "sim/bus.h"

namespace host {

// ---- Mapping ----
// Mapped addresses are never host memory: every access goes through the register accessors.
// With 64-bit pointers they lie above a base that no process can use, the low 32 bits of a mapped
// address equal the physical address mapped there, and every mapping gets its own 64 GiB slot that
// is never reused, so a stale or overrun pointer reaches no device. With 32-bit pointers they lie in
// a range of address space reserved without access rights; each mapping keeps the physical
// address's offset within its page and is followed by an unused page, slots are reused only after
// the whole range has been handed out, and a mapping larger than the range is refused.
bool IsMappedAddress(std::uintptr_t address);

struct MappingInfo {
    std::uintptr_t address = 0;  // what MmMapIoSpace returned
    std::uint64_t physical = 0;
    std::uint32_t length = 0;
    bool cached = false;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
};

struct MappingCounters {
    std::uint64_t maps = 0;              // successful MmMapIoSpace calls
    std::uint64_t failedMaps = 0;        // refused (zero length, injected fault)
    std::uint64_t unmaps = 0;            // successful MmUnmapIoSpace calls
    std::uint64_t badUnmaps = 0;         // MmUnmapIoSpace of an address that is not a mapping's start
    std::uint64_t unmappedAccesses = 0;  // accessor calls on an address that no mapping covers
};

std::vector<MappingInfo> LiveMappings();  // in mapping order
std::size_t LiveMappingCount();
// Live mappings of the physical range [physical, physical + length).
std::size_t LiveMappingsOf(std::uint64_t physical, std::uint32_t length);
MappingCounters MappingStats();
// The physical address behind a mapped address; false when no live mapping covers it.
bool PhysicalAddressOf(std::uintptr_t address, std::uint64_t* physical);

// ---- Bus access ----
std::size_t OpenBusHandleCount();
// The device a bus handle stands for: its device key path (from the active key's "Key") and the
// bus location of its first window. False for an unknown handle; *located false when the device
// key had no usable window.
struct BusHandleInfo {
    std::u16string activeKeyPath;
    std::u16string deviceKeyPath;
    bool located = false;
    sim::Space space = sim::Space::Memory;
    std::uint64_t base = 0;
};
bool GetBusHandleInfo(HANDLE bus, BusHandleInfo* info);
// The bus power state last set for a device (by device key path, case-insensitive); D0 when none
// was ever set. The history lists every state set, in order.
CEDEVICE_POWER_STATE BusPowerState(const std::u16string& deviceKeyPath);
std::vector<CEDEVICE_POWER_STATE> BusPowerHistory(const std::u16string& deviceKeyPath);
std::uint64_t TranslationCount();

// ---- Kernel I/O control ----
using DeviceId = std::array<std::uint8_t, 16>;
// The identifier IOCTL_HAL_GET_DEVICEID returns: the handheld's configuration (or a test) sets it.
void SetDeviceId(const DeviceId& id);
DeviceId GetDeviceId();
DeviceId DefaultDeviceId();
// Receives every accepted IOCTL_HAL_GPIO_IRQ_ROUTE request {gpio, mode} in place of the simulated
// board (sim::RouteGpioIrqRequest), for tests; its result is the request's result. An empty
// handler gives the request back to the board.
void SetGpioIrqRouteHandler(std::function<bool(std::uint32_t gpio, std::uint32_t mode)> handler);
struct GpioIrqRoute {
    std::uint32_t gpio;
    std::uint32_t mode;
};
std::vector<GpioIrqRoute> GpioIrqRoutes();

// ---- Device power service ----
struct PowerRequestRecord {
    DWORD_PTR token;
    CEDEVICE_POWER_STATE state;
};
struct PowerSetRecord {
    CEDEVICE_POWER_STATE requested;
    CEDEVICE_POWER_STATE reached;  // what the callback returned
    DWORD result;                  // what DevicePowerSetState returned
};
struct PowerServiceRecord {
    DWORD flags = 0;
    DWORD timeoutMs = 0;
    bool destroyed = false;
    CEDEVICE_POWER_STATE state = D0;
    std::vector<PowerRequestRecord> requests;
    std::vector<DWORD_PTR> releases;     // tokens released successfully
    std::uint64_t failedReleases = 0;    // unknown or already released tokens
    std::vector<PowerSetRecord> sets;
};
// Every service ever created, destroyed ones included, in creation order.
std::vector<HANDLE> PowerServices();
bool GetPowerServiceRecord(HANDLE service, PowerServiceRecord* record);
std::size_t LivePowerServiceCount();

// ---- Processor interrupt mask ----
struct ProcessorMaskCounters {
    std::uint64_t disables = 0;
    std::uint64_t restores = 0;
    std::uint64_t unmatchedRestores = 0;  // restores by a thread that did not mask
    bool masked = false;
};
ProcessorMaskCounters ProcessorInterruptCounters();

}  // namespace host
