// Device power states, power capabilities and the device power service.
#pragma once

#include "driver/platform/types.h"

enum CEDEVICE_POWER_STATE : int {
    PwrDeviceUnspecified = -1,
    D0 = 0,
    D1 = 1,
    D2 = 2,
    D3 = 3,
    D4 = 4,
    PwrDeviceMaximum = 5,
};
using PCEDEVICE_POWER_STATE = CEDEVICE_POWER_STATE*;
static_assert(sizeof(CEDEVICE_POWER_STATE) == 4);

inline constexpr UCHAR DX_MASK(int state) { return static_cast<UCHAR>(1u << state); }

struct POWER_CAPABILITIES {
    UCHAR DeviceDx;
    UCHAR WakeFromDx;
    UCHAR InrushDx;
    DWORD Power[5];
    DWORD Latency[5];
    DWORD Flags;
};
using PPOWER_CAPABILITIES = POWER_CAPABILITIES*;
static_assert(sizeof(POWER_CAPABILITIES) == 48);

// The device power service: the platform keeps a per-device power state and calls the driver's
// callback when a new state is set. Create returns INVALID_HANDLE_VALUE on failure.
using DEVICE_POWER_CALLBACK = CEDEVICE_POWER_STATE (*)(LPVOID context, CEDEVICE_POWER_STATE requested);

HANDLE DevicePowerCreate(DEVICE_POWER_CALLBACK callback, LPVOID context, DWORD flags, DWORD timeoutMs);
void DevicePowerDestroy(HANDLE service);
// Takes a request that keeps the device at least at the given state; the token releases it.
DWORD_PTR DevicePowerRequest(HANDLE service, CEDEVICE_POWER_STATE state);
BOOL DevicePowerRelease(HANDLE service, DWORD_PTR request);
CEDEVICE_POWER_STATE DevicePowerGetState(HANDLE service);
// Returns 1 when the state was reached.
DWORD DevicePowerSetState(HANDLE service, CEDEVICE_POWER_STATE state, DWORD flags);
