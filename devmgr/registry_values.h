// Values of an open registry key, read through the registry API the driver uses too (so the
// registry's fault injection reaches the device manager and the tools alike).
#pragma once

#include <optional>
#include <string>

#include "driver/platform/registry.h"

namespace devmgr {

// A value of exactly 4 bytes, whatever its stored type.
std::optional<DWORD> ReadDword(HKEY key, const char16_t* name);
// A REG_SZ or REG_EXPAND_SZ, up to its first terminator.
std::optional<std::u16string> ReadString(HKEY key, const char16_t* name);

}  // namespace devmgr
