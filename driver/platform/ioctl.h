// I/O control codes: serial, power management, process notification and kernel (HAL) codes.
#pragma once

#include "driver/platform/types.h"

// Gives the numbers by which a caller selects a control operation, along with the notification
// record, module-entry reasons and open flags that go with them. The codes follow the Windows
// layout: device type from bit 16 up, function number from bit 2 and transfer method in the low
// two bits. This one is therefore (0x1B << 16) | (1 << 2), and successive serial functions lie 4
// apart. Callers and driver must agree on the exact values, so an existing code cannot be
// renumbered on one side alone.
inline constexpr DWORD IOCTL_SERIAL_SET_BREAK_ON = 0x001B0004;
inline constexpr DWORD IOCTL_SERIAL_SET_BREAK_OFF = 0x001B0008;
inline constexpr DWORD IOCTL_SERIAL_SET_DTR = 0x001B000C;
inline constexpr DWORD IOCTL_SERIAL_CLR_DTR = 0x001B0010;
inline constexpr DWORD IOCTL_SERIAL_SET_RTS = 0x001B0014;
inline constexpr DWORD IOCTL_SERIAL_CLR_RTS = 0x001B0018;
inline constexpr DWORD IOCTL_SERIAL_SET_XOFF = 0x001B001C;
inline constexpr DWORD IOCTL_SERIAL_SET_XON = 0x001B0020;
inline constexpr DWORD IOCTL_SERIAL_GET_WAIT_MASK = 0x001B0024;
inline constexpr DWORD IOCTL_SERIAL_SET_WAIT_MASK = 0x001B0028;
// Waits for the EV_ events chosen with IOCTL_SERIAL_SET_WAIT_MASK, so the mask has to be set
// first.
inline constexpr DWORD IOCTL_SERIAL_WAIT_ON_MASK = 0x001B002C;
inline constexpr DWORD IOCTL_SERIAL_GET_COMMSTATUS = 0x001B0030;
inline constexpr DWORD IOCTL_SERIAL_GET_MODEMSTATUS = 0x001B0034;
inline constexpr DWORD IOCTL_SERIAL_GET_PROPERTIES = 0x001B0038;
inline constexpr DWORD IOCTL_SERIAL_SET_TIMEOUTS = 0x001B003C;
inline constexpr DWORD IOCTL_SERIAL_GET_TIMEOUTS = 0x001B0040;
inline constexpr DWORD IOCTL_SERIAL_PURGE = 0x001B0044;
inline constexpr DWORD IOCTL_SERIAL_SET_QUEUE_SIZE = 0x001B0048;
inline constexpr DWORD IOCTL_SERIAL_IMMEDIATE_CHAR = 0x001B004C;
inline constexpr DWORD IOCTL_SERIAL_GET_DCB = 0x001B0050;
inline constexpr DWORD IOCTL_SERIAL_SET_DCB = 0x001B0054;
inline constexpr DWORD IOCTL_SERIAL_ENABLE_IR = 0x001B0058;
inline constexpr DWORD IOCTL_SERIAL_DISABLE_IR = 0x001B005C;

inline constexpr DWORD IOCTL_POWER_CAPABILITIES = 0x00321000;
inline constexpr DWORD IOCTL_POWER_GET = 0x00321004;
inline constexpr DWORD IOCTL_POWER_SET = 0x00321008;
inline constexpr DWORD IOCTL_POWER_QUERY = 0x0032100C;
inline constexpr DWORD IOCTL_REGISTER_POWER_RELATIONSHIP = 0x00321018;

inline constexpr DWORD IOCTL_PSL_NOTIFY = 0x010303FF;

inline constexpr DWORD IOCTL_HAL_GET_DEVICEID = 0x01010054;
// Asks the HAL for the system interrupt that stands for a hardware IRQ.
inline constexpr DWORD IOCTL_HAL_REQUEST_SYSINTR = 0x01010098;
// The handheld's own code: routes a GPIO edge to its interrupt; input {IRQ - 51, mode}.
inline constexpr DWORD IOCTL_HAL_GPIO_IRQ_ROUTE = 0x01013FA0;

// Sent with IOCTL_PSL_NOTIFY when a process that holds handles exits.
struct DEVICE_PSL_NOTIFY {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD hProc;    // process identifier
    DWORD hThread;  // thread identifier
};
static_assert(sizeof(DEVICE_PSL_NOTIFY) == 16);

// Reasons passed to DllMain. Detach is 0, so a zero reason is a real event and not an absent one.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;
inline constexpr DWORD DLL_PROCESS_EXITING = 4;
inline constexpr DWORD DLL_SYSTEM_STARTED = 5;

// Access bits of CreateFile and COM_Open.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
// Access bits combine: read and write together are 0xC0000000, so test each with AND instead of
// comparing the whole word.
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD DEVACCESS_BUSNAMESPACE = 0x00000100u;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
// A creation disposition, not a bit to combine with the access or share flags above.
inline constexpr DWORD OPEN_EXISTING = 3;
