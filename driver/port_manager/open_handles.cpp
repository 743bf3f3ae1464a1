// Open handles: COM_Open, COM_PreClose and COM_Close.
#include "driver/port_manager/port_manager.h"
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/receive_ring.h"

namespace {

constexpr DWORD kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;
// Flag word of the DCB: bits 15-31 are kept, bits 0-14 become fBinary, DTR_CONTROL_ENABLE and
// RTS_CONTROL_ENABLE with every other flag clear.
constexpr DWORD kDcbResetKeepMask = 0xFFFF8000u;
constexpr DWORD kDcbResetFlags = 0x1011u;

bool IsBusNamespace(const OpenContext* context) { return (context->access & DEVACCESS_BUSNAMESPACE) != 0; }
bool HasDataAccess(const OpenContext* context) { return (context->access & kDataAccess) != 0; }

void LinkAtHead(PortDevice* port, OpenContext* context) {
    EnterCriticalSection(OpenListLinksLock(port));
    ListLinks* head = &port->openList;
    context->link.next = head->next;
    context->link.prev = head;
    head->next->prev = &context->link;
    head->next = &context->link;
    LeaveCriticalSection(OpenListLinksLock(port));
}

void Unlink(PortDevice* port, OpenContext* context) {
    EnterCriticalSection(OpenListLinksLock(port));
    context->link.prev->next = context->link.next;
    context->link.next->prev = context->link.prev;
    context->link.next = nullptr;
    context->link.prev = nullptr;
    LeaveCriticalSection(OpenListLinksLock(port));
}

// The open defaults of the line settings; the reserved words stay as they are.
DCB ResetDcb(const DCB& current) {
    DCB dcb = current;
    DWORD flags = 0;
    __builtin_memcpy(&flags, reinterpret_cast<const BYTE*>(&dcb) + DCB_FLAGS_OFFSET, sizeof(flags));
    flags = (flags & kDcbResetKeepMask) | kDcbResetFlags;
    __builtin_memcpy(reinterpret_cast<BYTE*>(&dcb) + DCB_FLAGS_OFFSET, &flags, sizeof(flags));
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.XonLim = 512;
    dcb.XoffLim = 128;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0x0D;
    dcb.EofChar = 0x0D;
    dcb.EvtChar = 0x0D;
    return dcb;
}

}  // namespace

void ReleaseOpenContext(PortDevice* port, OpenContext* context) {
    Unlink(port, context);
    DeleteCriticalSection(&context->lock);
    CloseHandle(context->commEvent);
    LocalFree(context);
}

extern "C" __attribute__((visibility("default"))) DWORD_PTR COM_Open(DWORD_PTR deviceContext, DWORD access,
                                                                     DWORD) {
    PortDevice* port = reinterpret_cast<PortDevice*>(deviceContext);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;

    // A bus-namespace handle (the power manager's) carries no read or write access.
    if ((access & DEVACCESS_BUSNAMESPACE) != 0) {
        access &= ~kGenericBits;
    }
    const bool busNamespace = (access & DEVACCESS_BUSNAMESPACE) != 0;
    const bool dataAccess = (access & kDataAccess) != 0;

    // Held to the end, so the access test and the claim of the data handle are one step.
    EnterCriticalSection(&port->openListLock);

    // One data handle at a time.
    if (dataAccess && port->dataHandle != nullptr) {
        SetLastError(ERROR_INVALID_ACCESS);
        LeaveCriticalSection(&port->openListLock);
        return 0;
    }

    // Only while the port is closed; under a live session it would reprogram the interrupt
    // enables and modem control of the open port.
    if (OpenCount(port) == 0) {
        ops->PostInit(hardware);
    }

    auto* context = static_cast<OpenContext*>(LocalAlloc(LPTR, sizeof(OpenContext)));
    if (context == nullptr) {
        LeaveCriticalSection(&port->openListLock);
        return 0;
    }
    context->portDevice = port;
    context->access = access;
    context->commEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (context->commEvent == nullptr) {
        // Every handle needs its event: without one the open fails like an allocation failure.
        LocalFree(context);
        LeaveCriticalSection(&port->openListLock);
        return 0;
    }
    InitializeCriticalSection(&context->lock);
    context->waitMask = 0;
    context->pendingEvents = 0;
    context->waitAbandoned = 0;

    if (dataAccess) {
        port->dataHandle = context;
    }
    LinkAtHead(port, context);

    // A bus-namespace handle does not open the port.
    if (busNamespace) {
        LeaveCriticalSection(&port->openListLock);
        return reinterpret_cast<DWORD_PTR>(context);
    }

    // Already open: one more handle on the session.
    if (OpenCount(port) != 0) {
        WriteDwordAtomic(&port->openCount, OpenCount(port) + 1);
        LeaveCriticalSection(&port->openListLock);
        return reinterpret_cast<DWORD_PTR>(context);
    }

    // The first open starts a session: reset settings, the port opened, the ring emptied.
    DCB dcb = ResetDcb(DcbSnapshot(port));
    StoreDcb(port, dcb);
    WriteDwordAtomic(&port->writeLength, 0);
    StateClear(port, STATE_XON_XOFF_ACTIVE | STATE_TX_HELD | STATE_XOFF_SENT | STATE_DTR_DROPPED |
                         STATE_RTS_DROPPED);
    COMMTIMEOUTS timeouts = TimeoutsSnapshot(port);
    ops->SetDcb(hardware, &dcb);
    ops->SetCommTimeouts(hardware, &timeouts);
    if (!ops->Open(hardware)) {
        SetLastError(ERROR_OPEN_FAILED);
        if (port->dataHandle == context) {
            port->dataHandle = nullptr;
        }
        ReleaseOpenContext(port, context);
        LeaveCriticalSection(&port->openListLock);
        return 0;
    }
    // The port object refuses a DCB while it is not open, so the reset settings are applied again
    // now; otherwise it would keep the flags of an earlier session.
    ops->SetDcb(hardware, &dcb);
    ops->PurgeComm(hardware, PURGE_RXCLEAR);
    EnterCriticalSection(&port->rxLock);
    RingDiscardAll(port);
    LeaveCriticalSection(&port->rxLock);
    WriteDwordAtomic(&port->openCount, 1);

    LeaveCriticalSection(&port->openListLock);
    return reinterpret_cast<DWORD_PTR>(context);
}

extern "C" __attribute__((visibility("default"))) BOOL COM_PreClose(DWORD_PTR openContext) {
    OpenContext* context = reinterpret_cast<OpenContext*>(openContext);
    if (context == nullptr || context->portDevice == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PortDevice* port = context->portDevice;

    // Release every call blocked on the handle: its comm-event wait, and its reads and writes.
    EnterCriticalSection(&port->openListLock);
    if (IsBusNamespace(context)) {
        // nothing to abandon
    } else if (OpenCount(port) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else {
        EnterCriticalSection(&context->lock);
        WriteDwordAtomic(&context->waitMask, 0);
        WriteDwordAtomic(&context->waitAbandoned, 1);
        SetEvent(context->commEvent);
        LeaveCriticalSection(&context->lock);
        if (HasDataAccess(context)) {
            StateSet(port, STATE_READ_ABORT);
            SetEvent(port->receiveEvent);
            StateSet(port, STATE_WRITE_ABORT);
            SetEvent(port->transmitDoneEvent);
        }
    }
    LeaveCriticalSection(&port->openListLock);
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL COM_Close(DWORD_PTR openContext) {
    OpenContext* context = reinterpret_cast<OpenContext*>(openContext);
    if (context == nullptr || context->portDevice == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PortDevice* port = context->portDevice;
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;

    // "DtrAuto" drops DTR at every close.
    EnterCriticalSection(&port->openListLock);
    if (port->dtrAuto != 0) {
        ops->ClearDtr(hardware);
    }

    if (IsBusNamespace(context)) {
        ReleaseOpenContext(port, context);
        LeaveCriticalSection(&port->openListLock);
        return TRUE;
    }

    if (OpenCount(port) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        LeaveCriticalSection(&port->openListLock);
        return FALSE;
    }

    // The last handle of the session closes the port.
    DWORD remaining = OpenCount(port) - 1;
    WriteDwordAtomic(&port->openCount, remaining);
    if (remaining == 0) {
        ops->Close(hardware);
    }
    if (port->dataHandle == context) {
        port->dataHandle = nullptr;
    }
    ReleaseOpenContext(port, context);
    LeaveCriticalSection(&port->openListLock);
    return TRUE;
}
