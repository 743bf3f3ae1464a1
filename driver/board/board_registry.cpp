#include "driver/board/board_registry.h"

#include "driver/hardware/registry_setting.h"

namespace board {

BOOL ReadDwordFromKey(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, 0, &key) != static_cast<LONG>(ERROR_SUCCESS) || key == nullptr) {
        return FALSE;
    }
    const BOOL read = ReadDwordSetting(key, name, value);
    RegCloseKey(key);
    return read;
}

}  // namespace board
