// Host-side access to the registry tree, for the .reg loader and for tests and tools. These calls
// bypass fault injection and key handles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/registry.h"

namespace host {

struct RegRawValue {
    DWORD type;
    std::vector<BYTE> data;
};

// Removes every key and value (the roots stay). Open key handles then report ERROR_KEY_DELETED.
void ClearRegistry();

bool RegKeyExists(HKEY root, const std::u16string& path);
std::optional<RegRawValue> RegGetRaw(HKEY root, const std::u16string& path, const std::u16string& name);
// A REG_DWORD (or any 4-byte value).
std::optional<DWORD> RegGetDword(HKEY root, const std::u16string& path, const std::u16string& name);
// A REG_SZ or REG_EXPAND_SZ, without its terminator.
std::optional<std::u16string> RegGetString(HKEY root, const std::u16string& path, const std::u16string& name);
std::optional<std::vector<std::u16string>> RegGetMultiString(HKEY root, const std::u16string& path,
                                                             const std::u16string& name);

// Create the key path as needed and set the value.
void RegSetRaw(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
               const std::vector<BYTE>& data);
void RegSetDword(HKEY root, const std::u16string& path, const std::u16string& name, DWORD value);
void RegSetString(HKEY root, const std::u16string& path, const std::u16string& name,
                  const std::u16string& value, DWORD type = REG_SZ);
void RegSetMultiString(HKEY root, const std::u16string& path, const std::u16string& name,
                       const std::vector<std::u16string>& values);
bool RegDeleteTree(HKEY root, const std::u16string& path);

// Key handles currently open (RegOpenKeyExW, RegCreateKeyExW, OpenDeviceKey not yet closed).
std::size_t OpenRegistryKeyCount();

// RegQueryValueExW calls that fault injection failed, oldest first: the value's name and whether
// the key held it. A failed query reads as an absent value, so only a present one changes what the
// caller sees.
struct FailedQuery {
    std::u16string name;
    bool present;
};
std::vector<FailedQuery> InjectedQueryFailures();

// Encodings used by the registry and the .reg format.
std::vector<BYTE> EncodeString(const std::u16string& text);  // UTF-16LE with terminator
std::vector<BYTE> EncodeMultiString(const std::vector<std::u16string>& strings);

}  // namespace host
