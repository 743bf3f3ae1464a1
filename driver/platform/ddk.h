// DDK services: registry descriptions of interrupts and windows, bus access, address translation,
// mapping and register accessors. Mapped addresses are not memory: registers are reached only
// through the accessors.
#pragma once

#include "driver/platform/power.h"
#include "driver/platform/registry.h"
#include "driver/platform/types.h"

inline constexpr DWORD DEVDLL_LEN = 64;
inline constexpr DWORD DEVENTRY_LEN = 64;
inline constexpr DWORD MAX_DEVICE_WINDOWS = 6;
inline constexpr DWORD IRQ_UNSPECIFIED = 0xFFFFFFFFu;

struct DDKISRINFO {
    DWORD cbSize;
    DWORD dwIrq;
    DWORD dwSysintr;
    WCHAR szIsrDll[DEVDLL_LEN];
    WCHAR szIsrHandler[DEVENTRY_LEN];
};
using PDDKISRINFO = DDKISRINFO*;
static_assert(sizeof(DDKISRINFO) == 268);

struct DEVICEWINDOW {
    DWORD dwBase;
    DWORD dwLen;
};

struct DDKWINDOWINFO {
    DWORD cbSize;
    DWORD dwBusNumber;
    DWORD dwInterfaceType;
    DWORD dwNumIoWindows;
    DEVICEWINDOW ioWindows[MAX_DEVICE_WINDOWS];
    DWORD dwNumMemWindows;
    DEVICEWINDOW memWindows[MAX_DEVICE_WINDOWS];
};
using PDDKWINDOWINFO = DDKWINDOWINFO*;
static_assert(sizeof(DDKWINDOWINFO) == 116);

enum INTERFACE_TYPE : int {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
};

DWORD DDKReg_GetIsrInfo(HKEY deviceKey, PDDKISRINFO info);
DWORD DDKReg_GetWindowInfo(HKEY deviceKey, PDDKWINDOWINFO info);

// Bus access for the device named by an active-key path.
HANDLE CreateBusAccessHandle(LPCWSTR activeKeyPath);
void CloseBusAccessHandle(HANDLE bus);
BOOL SetDevicePowerState(HANDLE bus, CEDEVICE_POWER_STATE state, LPVOID reserved);
// addressSpace: 1 (I/O) on entry; on return 1 when the result is in I/O space, 0 for memory.
BOOL TranslateBusAddr(HANDLE bus, INTERFACE_TYPE interfaceType, ULONG busNumber, PHYSICAL_ADDRESS busAddress,
                      PULONG addressSpace, PPHYSICAL_ADDRESS translatedAddress);

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, ULONG bytes, BOOL cacheEnable);
void MmUnmapIoSpace(PVOID baseAddress, ULONG bytes);

// Register accessors. I/O space: byte read and write. Memory space: byte and 32-bit.
UCHAR READ_PORT_UCHAR(volatile UCHAR* port);
void WRITE_PORT_UCHAR(volatile UCHAR* port, UCHAR value);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
