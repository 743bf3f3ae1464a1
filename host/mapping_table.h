// Internal to the host: the table of live mappings that the register accessors resolve through.
#pragma once

#include <cstdint>

namespace host::detail {

// Resolves a mapped address for an access: the physical address on success (and the mapping's
// access counter is counted); false when no live mapping covers it.
bool ResolveMapped(std::uintptr_t address, bool write, std::uint64_t* physical);
// Counts an accessor call on an address that no mapping covers.
void CountUnmappedAccess();

}  // namespace host::detail
