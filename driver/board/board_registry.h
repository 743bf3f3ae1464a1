// Registry reads of the board ports: every DWORD setting is queried into a 4-byte buffer whatever
// its stored type, and a value that cannot be read leaves the caller's default.
#pragma once

#include "driver/platform/platform.h"

namespace board {

// TRUE when the value was read into *value; *value is untouched otherwise.
BOOL ReadDwordValue(HKEY key, LPCWSTR name, DWORD* value);

// Reads a DWORD from a key that is opened (never created) for the read and closed again.
BOOL ReadDwordFromKey(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD* value);

}  // namespace board
