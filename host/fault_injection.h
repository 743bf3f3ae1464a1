// Fault injection: tests make the n-th call of a kind of platform service fail, so every failure
// path of the driver can be driven. Each service calls ShouldFail at its entry; the call is counted
// whether or not it fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

enum class Fault {
    Allocation,           // LocalAlloc and HeapAlloc (the driver's nothrow operator new)
    EventCreation,        // CreateEventW
    ThreadCreation,       // CreateThread
    RegistryOpen,         // RegOpenKeyExW (and OpenDeviceKey's opens)
    RegistryCreate,       // RegCreateKeyExW
    RegistryQuery,        // RegQueryValueExW
    RegistrySet,          // RegSetValueExW
    KernelIoControl,      // per control code
    InterruptInitialize,
    BusAccessOpen,
    AddressTranslation,
    Mapping,
    PowerServiceCreate,
    Wait,                 // WaitForSingleObject
};

// An injected failure returns what the service returns when it really fails: LocalAlloc and
// HeapAlloc null (ERROR_NOT_ENOUGH_MEMORY), CreateEventW and CreateThread null
// (ERROR_NOT_ENOUGH_MEMORY), RegOpenKeyExW and RegQueryValueExW ERROR_FILE_NOT_FOUND,
// OpenDeviceKey null (one call counts as one RegistryOpen), RegCreateKeyExW and RegSetValueExW
// ERROR_ACCESS_DENIED, WaitForSingleObject WAIT_FAILED (ERROR_INVALID_HANDLE).

// The n-th call (1-based) of the kind, counted from now, fails once. For KernelIoControl the code
// selects the control code whose calls are counted; other kinds ignore it. n == 0 cancels.
void FailNthCall(Fault kind, unsigned n, std::uint32_t code = 0);
// Every call of the kind fails while set (for KernelIoControl: of that code).
void FailAllCalls(Fault kind, bool fail, std::uint32_t code = 0);
// Called by a service at its entry: counts the call and says whether it must fail.
bool ShouldFail(Fault kind, std::uint32_t code = 0);
// Calls of a kind (of that code for KernelIoControl) since the last reset.
unsigned CallCount(Fault kind, std::uint32_t code = 0);
// Injected failures of a kind since the last reset (all codes).
unsigned FailureCount(Fault kind);
// Clears every injected failure and every counter.
void ResetFaults();

// Live blocks of LocalAlloc and HeapAlloc (allocated and not yet freed).
std::size_t LiveAllocations();
std::size_t LiveLocalAllocations();
std::size_t LiveHeapAllocations();
// Open kernel handles (same as OpenHandleCount).
std::size_t LiveHandles();

}  // namespace host
