/*
 * Queries a registry value into a local and copies it out only on success.
 */
#include "driver/hardware/registry_setting.h"

BOOL ReadDwordSetting(HKEY key, LPCWSTR name, DWORD* value) {
    if (key == nullptr || value == nullptr) {
        return FALSE;
    }
    // Zeroed first, so a stored value shorter than 4 bytes leaves no stray bytes.
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&data), &size) !=
        static_cast<LONG>(ERROR_SUCCESS)) {
        return FALSE;
    }
    *value = data;
    return TRUE;
}
