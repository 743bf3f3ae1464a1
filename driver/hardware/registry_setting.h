// The DWORD settings of a device key, for the port classes.
#pragma once

#include "driver/platform/platform.h"

// Reads the value into a 4-byte buffer whatever its stored type. TRUE when it was read into
// *value; on FALSE (no key, no value, longer than 4 bytes) *value is untouched, so the caller's
// default stands.
BOOL ReadDwordSetting(HKEY key, LPCWSTR name, DWORD* value);
