// Registry reads of the board ports beyond their device key (see registry_setting.h for that).
#pragma once

#include "driver/platform/platform.h"

namespace board {

// Reads a DWORD from a key that is opened (never created) for the read and closed again.
BOOL ReadDwordFromKey(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD* value);

}  // namespace board
