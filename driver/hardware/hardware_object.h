// The record that leads the port manager to a port object's operations, and the operation table.
#pragma once

#include "driver/platform/platform.h"

// Declared ahead because the record and the table refer to each other's types.
struct PortDevice;
struct HardwareOps;

struct HardwareObject {
    DWORD bindFlags;         // always 0: port objects run their own interrupt threads
    DWORD deviceArrayIndex;  // moved out by HardwareOps::Init
    const HardwareOps* ops;
};
// 12 bytes on the handheld; the table pointer makes it 16 where pointers are 64 bits wide.
static_assert(sizeof(HardwareObject) == (sizeof(void*) == 4 ? 12 : 16));

// 30 operations in fixed order; the first argument of every entry after Init is the port object.
struct HardwareOps {
    // The returned pointer is the port object to hand to the other entries. After null the
    // hardwareObject passed in has been freed and must not be used again.
    void* (*Init)(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);  // 0
    BOOL (*PostInit)(void* port);                                                // 1
    BOOL (*Deinit)(void* port);                                                  // 2
    BOOL (*Open)(void* port);                                                    // 3
    BOOL (*Close)(void* port);                                                   // 4
    // Returns the pending interrupts taken from the port, 0 for a null port.
    DWORD (*GetInterruptType)(void* port);                                       // 5
    DWORD (*RxIntrHandler)(void* port, BYTE* buffer, DWORD* length);             // 6
    DWORD (*TxIntrHandler)(void* port, const BYTE* data, DWORD* count);          // 7
    DWORD (*ModemIntrHandler)(void* port);                                       // 8
    DWORD (*LineIntrHandler)(void* port);                                        // 9
    DWORD (*GetRxBufferSize)(void* port);                                        // 10
    // Both power entries return TRUE for a valid port, whatever happens inside it.
    BOOL (*PowerOff)(void* port);                                                // 11
    BOOL (*PowerOn)(void* port);                                                 // 12
    BOOL (*ClearDtr)(void* port);                                                // 13
    BOOL (*SetDtr)(void* port);                                                  // 14
    BOOL (*ClearRts)(void* port);                                                // 15
    BOOL (*SetRts)(void* port);                                                  // 16
    BOOL (*EnableIr)(void* port, DWORD baudRate);                                // 17
    BOOL (*DisableIr)(void* port);                                               // 18
    BOOL (*ClearBreak)(void* port);                                              // 19
    BOOL (*SetBreak)(void* port);                                                // 20
    BOOL (*TransmitCommChar)(void* port, BYTE character);                        // 21
    // Returns the line errors taken from the port, or 0xFFFFFFFF when port or status is null.
    DWORD (*GetStatus)(void* port, COMSTAT* status);                             // 22
    BOOL (*Reset)(void* port);                                                   // 23
    // The return value tells success; the modem lines themselves come back through the pointer,
    // which may be null.
    DWORD (*GetModemStatus)(void* port, DWORD* modemStatus);                     // 24
    DWORD (*GetCommProperties)(void* port, COMMPROP* properties);                // 25
    BOOL (*PurgeComm)(void* port, DWORD flags);                                  // 26
    BOOL (*SetDcb)(void* port, const DCB* dcb);                                  // 27
    // Accepted with TRUE and otherwise ignored.
    BOOL (*SetCommTimeouts)(void* port, const COMMTIMEOUTS* timeouts);           // 28
    BOOL (*Ioctl)(void* port, DWORD code, PBYTE input, DWORD inputLength, PBYTE output,
                  DWORD outputLength, PDWORD bytesReturned);                     // 29
};

// One constant table shared by the hardware objects; callers reach it through HardwareObject::ops.
extern const HardwareOps g_hardwareOps;

// Returns null when memory runs out. The index given here selects the port class later, in Init:
// 128, for example, leads to an Rs232Port.
HardwareObject* CreateHardwareObject(DWORD deviceArrayIndex);

class UartPort;
// The port factory: builds, initialises and returns the port object for a device array index.
UartPort* CreatePortObject(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject,
                           DWORD deviceArrayIndex);
