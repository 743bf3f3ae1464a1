/*
 * Reads DWORD settings from an open key or from a key path, reporting failure without touching the
 * caller's variable.
 */
#include "driver/board/board_registry.h"

namespace board {

BOOL ReadDwordValue(HKEY key, LPCWSTR name, DWORD* value) {
    if (key == nullptr || value == nullptr) return FALSE;
    DWORD data = 0;
    DWORD type = 0;
    DWORD size = sizeof(data);
    // A value longer than four bytes fails the query instead of overrunning data; the stored type
    // is fetched but not checked.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
        static_cast<LONG>(ERROR_SUCCESS)) {
        return FALSE;
    }
    *value = data;
    return TRUE;
}

BOOL ReadDwordFromKey(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, 0, &key) != static_cast<LONG>(ERROR_SUCCESS) || key == nullptr) {
        return FALSE;
    }
    const BOOL read = ReadDwordValue(key, name, value);
    RegCloseKey(key);
    return read;
}

}  // namespace board
