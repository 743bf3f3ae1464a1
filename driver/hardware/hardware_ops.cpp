// The hardware object and the operation table: the seam between the port manager and the port
// objects. Each entry checks the port object for null and forwards to one operation of UartPort.
#include "driver/hardware/hardware_object.h"
#include "driver/hardware/uart_port.h"

namespace {

// The void pointer must have been made from a UartPort pointer, as OpsInit does. One made from
// another class pointer might not hold the same address.
UartPort* AsPort(void* port) { return static_cast<UartPort*>(port); }

// Returns a copy taken under configLock, so the caller can test its fields and call the port
// without holding the lock.
DCB DcbOf(UartPort* port) {
    EnterCriticalSection(&port->configLock);
    DCB dcb = port->dcb;
    LeaveCriticalSection(&port->configLock);
    return dcb;
}

void* OpsInit(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject) {
    // 1-2
    if (hardwareObject == nullptr) {
        return nullptr;
    }
    // The index is saved before the field is cleared: an object created for 130 hands 130 to the
    // factory and holds 0 from then on.
    const DWORD deviceArrayIndex = hardwareObject->deviceArrayIndex;
    hardwareObject->deviceArrayIndex = 0;
    // The factory runs UartPort::Init and destroys (after Shutdown) a port whose Init failed.
    UartPort* port = CreatePortObject(activeKeyPath, portDevice, hardwareObject, deviceArrayIndex);
    // A port that did not come up takes its hardware object with it.
    if (port == nullptr) {
        // The failed port is already gone, so nothing refers to the record any more. The caller
        // must drop its pointer too.
        LocalFree(hardwareObject);
        return nullptr;
    }
    return port;
}

BOOL OpsPostInit(void* port) {
    if (port != nullptr) {
        // The result is dropped: PostInit reports TRUE to the port manager even if the port
        // returned FALSE.
        AsPort(port)->PostInit();
    }
    return TRUE;
}

BOOL OpsDeinit(void* port) {
    // 1
    if (port == nullptr) {
        return FALSE;
    }
    // Taken before the port object goes: it is freed after it.
    HardwareObject* hardwareObject = AsPort(port)->hardwareObject;
    // No thread may still enter the object while it is destroyed.
    AsPort(port)->Shutdown();
    // The port is deleted before its hardware object is freed, so the destructor can still use the
    // record. The pointer was copied out above because the member goes with the port.
    delete AsPort(port);
    // 4
    if (hardwareObject != nullptr) {
        LocalFree(hardwareObject);
    }
    return TRUE;
}

BOOL OpsOpen(void* port) { return port != nullptr ? AsPort(port)->Open() : FALSE; }
BOOL OpsClose(void* port) { return port != nullptr ? AsPort(port)->Close() : FALSE; }
// For a null port, 0 reads as nothing pending.
DWORD OpsGetInterruptType(void* port) { return port != nullptr ? AsPort(port)->TakePendingInterrupts() : 0; }

DWORD OpsRxIntrHandler(void* port, BYTE* buffer, DWORD* length) {
    // With a null port neither the buffer nor *length is written, so the caller must go by the
    // return value.
    return port != nullptr ? AsPort(port)->RxIntrHandler(buffer, length) : 0;
}

DWORD OpsTxIntrHandler(void* port, const BYTE* data, DWORD* count) {
    return port != nullptr ? AsPort(port)->TxIntrHandler(data, count) : 0;
}

DWORD OpsModemIntrHandler(void* port) { return port != nullptr ? AsPort(port)->ModemIntrHandler() : 0; }
DWORD OpsLineIntrHandler(void* port) { return port != nullptr ? AsPort(port)->LineIntrHandler() : 0; }
DWORD OpsGetRxBufferSize(void* port) { return port != nullptr ? AsPort(port)->GetRxBufferSize() : 0; }

BOOL OpsPowerOff(void* port) {
    if (port == nullptr) {
        return FALSE;
    }
    // PowerDown's outcome is not passed on; FALSE means only that port was null.
    AsPort(port)->PowerDown();
    return TRUE;
}

BOOL OpsPowerOn(void* port) {
    if (port == nullptr) {
        return FALSE;
    }
    AsPort(port)->PowerUp();
    return TRUE;
}

// The table's separate clear and set entries for DTR, RTS and break meet in one port method each,
// with FALSE or TRUE as the level.
BOOL OpsClearDtr(void* port) { return port != nullptr ? AsPort(port)->SetDtr(FALSE) : FALSE; }
BOOL OpsSetDtr(void* port) { return port != nullptr ? AsPort(port)->SetDtr(TRUE) : FALSE; }
BOOL OpsClearRts(void* port) { return port != nullptr ? AsPort(port)->SetRts(FALSE) : FALSE; }
BOOL OpsSetRts(void* port) { return port != nullptr ? AsPort(port)->SetRts(TRUE) : FALSE; }

// Both infrared entries record the interface mode; only EnableIr re-applies a baud rate.
BOOL OpsEnableIr(void* port, DWORD baudRate) {
    if (port != nullptr) {
        // The mode is recorded first, so the baud rate is applied with infrared already selected.
        AsPort(port)->SetIrMode(TRUE, FALSE);
        AsPort(port)->SetBaudRate(baudRate, TRUE);
    }
    return TRUE;
}

BOOL OpsDisableIr(void* port) {
    if (port != nullptr) {
        AsPort(port)->SetIrMode(FALSE, TRUE);
    }
    return TRUE;
}

BOOL OpsClearBreak(void* port) { return port != nullptr ? AsPort(port)->SetBreak(FALSE) : FALSE; }
BOOL OpsSetBreak(void* port) { return port != nullptr ? AsPort(port)->SetBreak(TRUE) : FALSE; }

// FALSE when the character did not go out: the port manager must not count it as sent.
BOOL OpsTransmitCommChar(void* port, BYTE character) {
    return port != nullptr ? AsPort(port)->TransmitCommChar(character) : FALSE;
}

// Example: with fOutxCtsFlow set and CTS low, fCtsHold becomes 1. With fOutxCtsFlow clear, it
// becomes 0 and IsCtsLow is not called.
DWORD OpsGetStatus(void* port, COMSTAT* status) {
    // 1
    if (port == nullptr || status == nullptr) {
        // All bits set marks a bad argument; it is not a set of line errors.
        return 0xFFFFFFFFu;
    }
    UartPort* uart = AsPort(port);
    // The port is asked only when the flow control needs the line; only bit 0 changes.
    status->fCtsHold = (DcbOf(uart).fOutxCtsFlow && uart->IsCtsLow()) ? 1 : 0;
    // Only bit 1 changes; the other hold flags stay as the caller set them.
    status->fDsrHold = (DcbOf(uart).fOutxDsrFlow && uart->IsDsrLow()) ? 1 : 0;
    // The port manager owns the queues and fills in its own counts.
    status->cbInQue = 0;
    status->cbOutQue = 0;
    // The line errors seen since the last call; taking them clears them.
    return uart->TakeLineErrors();
}

BOOL OpsReset(void* port) { return port != nullptr ? AsPort(port)->Reset() : FALSE; }

// With a null modemStatus the port is not sampled at all, so the cable check in
// Rs232Port::GetModemStatus does not run either.
DWORD OpsGetModemStatus(void* port, DWORD* modemStatus) {
    if (port == nullptr) {
        return 0;
    }
    if (modemStatus != nullptr) {
        *modemStatus = AsPort(port)->GetModemStatus();
    }
    return TRUE;
}

DWORD OpsGetCommProperties(void* port, COMMPROP* properties) {
    if (port == nullptr) {
        return 0;
    }
    if (properties != nullptr) {
        // The lock covers the whole structure copy, so the caller does not get half-updated
        // properties from a change made under configLock.
        EnterCriticalSection(&AsPort(port)->configLock);
        *properties = AsPort(port)->commProperties;
        LeaveCriticalSection(&AsPort(port)->configLock);
    }
    return TRUE;
}

BOOL OpsPurgeComm(void* port, DWORD flags) { return port != nullptr ? AsPort(port)->Purge(flags) : FALSE; }

BOOL OpsSetDcb(void* port, const DCB* dcb) {
    // A null DCB is refused here, so the port's SetDcb can count on a valid pointer.
    if (port == nullptr || dcb == nullptr) {
        return FALSE;
    }
    return AsPort(port)->SetDcb(dcb);
}

// The hardware layer keeps no time-outs.
BOOL OpsSetCommTimeouts(void*, const COMMTIMEOUTS*) { return TRUE; }

BOOL OpsIoctl(void* port, DWORD code, PBYTE input, DWORD inputLength, PBYTE output, DWORD outputLength,
              PDWORD bytesReturned) {
    if (port == nullptr) {
        return FALSE;
    }
    return AsPort(port)->HandleIoctl(code, input, inputLength, output, outputLength, bytesReturned);
}

}  // namespace

// The entries are matched to HardwareOps by position alone. Many share one signature, such as 13
// to 16, so swapping two of them would still compile and call the wrong operation. A new operation
// needs the same place in both lists.
extern const HardwareOps g_hardwareOps = {
    OpsInit,              // 0
    OpsPostInit,          // 1
    OpsDeinit,            // 2
    OpsOpen,              // 3
    OpsClose,             // 4
    OpsGetInterruptType,  // 5
    OpsRxIntrHandler,     // 6
    OpsTxIntrHandler,     // 7
    OpsModemIntrHandler,  // 8
    OpsLineIntrHandler,   // 9
    OpsGetRxBufferSize,   // 10
    OpsPowerOff,          // 11
    OpsPowerOn,           // 12
    OpsClearDtr,          // 13
    OpsSetDtr,            // 14
    OpsClearRts,          // 15
    OpsSetRts,            // 16
    OpsEnableIr,          // 17
    OpsDisableIr,         // 18
    OpsClearBreak,        // 19
    OpsSetBreak,          // 20
    OpsTransmitCommChar,  // 21
    OpsGetStatus,         // 22
    OpsReset,             // 23
    OpsGetModemStatus,    // 24
    OpsGetCommProperties, // 25
    OpsPurgeComm,         // 26
    OpsSetDcb,            // 27
    OpsSetCommTimeouts,   // 28
    OpsIoctl,             // 29
};

HardwareObject* CreateHardwareObject(DWORD deviceArrayIndex) {
    // Memory from LocalAlloc has to go back through LocalFree, as OpsInit and OpsDeinit do, and
    // not through delete.
    auto* object = static_cast<HardwareObject*>(LocalAlloc(LMEM_ZEROINIT, sizeof(HardwareObject)));
    if (object == nullptr) {
        return nullptr;
    }
    object->bindFlags = 0;
    object->deviceArrayIndex = deviceArrayIndex;
    object->ops = &g_hardwareOps;
    return object;
}
