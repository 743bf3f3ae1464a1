// Internal to the host: the DDK registry parsing over any source of values, so that the host's
// own look-ups (bus access) read device keys by path without key handles or fault injection.
#pragma once

#include <string>

#include "driver/platform/ddk.h"
#include "driver/platform/registry.h"

namespace host::detail {

class ValueReader {
public:
    virtual ~ValueReader() = default;
    // RegQueryValueExW semantics (data may be null to ask for the size).
    virtual LONG Query(LPCWSTR name, DWORD* type, LPBYTE data, DWORD* size) const = 0;
};

class KeyValueReader final : public ValueReader {
public:
    explicit KeyValueReader(HKEY key) : key_(key) {}
    LONG Query(LPCWSTR name, DWORD* type, LPBYTE data, DWORD* size) const override;

private:
    HKEY key_;
};

class PathValueReader final : public ValueReader {
public:
    PathValueReader(HKEY root, std::u16string path) : root_(root), path_(std::move(path)) {}
    LONG Query(LPCWSTR name, DWORD* type, LPBYTE data, DWORD* size) const override;

private:
    HKEY root_;
    std::u16string path_;
};

// The bodies of DDKReg_GetIsrInfo and DDKReg_GetWindowInfo (cbSize already checked).
DWORD ReadIsrInfo(const ValueReader& reader, DDKISRINFO* info);
DWORD ReadWindowInfo(const ValueReader& reader, DDKWINDOWINFO* info);

}  // namespace host::detail
