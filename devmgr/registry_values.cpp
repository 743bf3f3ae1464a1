#include "devmgr/registry_values.h"

#include "driver/platform/errors.h"

namespace devmgr {

std::optional<DWORD> ReadDword(HKEY key, const char16_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) !=
            static_cast<LONG>(ERROR_SUCCESS) ||
        size != sizeof(value))
        return std::nullopt;
    return value;
}

std::optional<std::u16string> ReadString(HKEY key, const char16_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != static_cast<LONG>(ERROR_SUCCESS))
        return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::u16string value(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size) !=
        static_cast<LONG>(ERROR_SUCCESS))
        return std::nullopt;
    value.resize(std::char_traits<char16_t>::length(value.c_str()));
    return value;
}

}  // namespace devmgr
