// Register accessors. A mapped address reaches the memory-space device at its physical address;
// an I/O-space accessor given an address below the mapped range reaches I/O space directly (a
// translated ISA port), and given a mapped address reaches the memory device there, as on the
// handheld's processor, whose port accessors are memory accesses. Anything else reads an empty
// bus and is counted.
#include "driver/platform/ddk.h"
#include "host/hardware_host.h"
#include "host/mapping_table.h"
#include "sim/bus.h"

namespace {

sim::Bus& TheBus() {
    host::InterruptController::Instance();  // device lines reach the controller from here on
    return sim::Bus::Instance();
}

std::uint32_t ReadMapped(std::uintptr_t address, unsigned width) {
    std::uint64_t physical = 0;
    sim::Bus& bus = TheBus();
    if (host::detail::ResolveMapped(address, false, &physical)) return bus.Read(sim::Space::Memory, physical, width);
    host::detail::CountUnmappedAccess();
    const std::uint32_t value = sim::EmptyBusValue(width);
    bus.NoteStray(sim::BusAccess{sim::Space::Memory, address, width, false, value, nullptr});
    return value;
}

void WriteMapped(std::uintptr_t address, unsigned width, std::uint32_t value) {
    std::uint64_t physical = 0;
    sim::Bus& bus = TheBus();
    if (host::detail::ResolveMapped(address, true, &physical)) {
        bus.Write(sim::Space::Memory, physical, width, value);
        return;
    }
    host::detail::CountUnmappedAccess();
    bus.NoteStray(sim::BusAccess{sim::Space::Memory, address, width, true, value, nullptr});
}

std::uintptr_t AddressOf(const volatile void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

UCHAR READ_PORT_UCHAR(volatile UCHAR* port) {
    const std::uintptr_t address = AddressOf(port);
    if (host::IsMappedAddress(address)) return static_cast<UCHAR>(ReadMapped(address, 1));
    return static_cast<UCHAR>(TheBus().Read(sim::Space::Io, address, 1));
}

void WRITE_PORT_UCHAR(volatile UCHAR* port, UCHAR value) {
    const std::uintptr_t address = AddressOf(port);
    if (host::IsMappedAddress(address)) {
        WriteMapped(address, 1, value);
        return;
    }
    TheBus().Write(sim::Space::Io, address, 1, value);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) { return static_cast<UCHAR>(ReadMapped(AddressOf(reg), 1)); }

void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { WriteMapped(AddressOf(reg), 1, value); }

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return ReadMapped(AddressOf(reg), 4); }

void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { WriteMapped(AddressOf(reg), 4, value); }
