// Comm events: the union of the handles' wait masks, the delivery of events to the handles that
// wait for them, and the wait itself (IOCTL_SERIAL_WAIT_ON_MASK).
#include "driver/port_manager/port_manager.h"
#include "driver/port_manager/port_device.h"

void SignalCommEvents(PortDevice* port, DWORD events) {
    if (port == nullptr) {
        return;
    }
    // A closed port reports nothing; nor does an event no handle waits for.
    if (OpenCount(port) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return;
    }
    if ((ReadDwordAtomic(&port->waitMaskUnion) & events) == 0) {
        return;
    }

    // The links lock keeps every handle of the walk alive; it is never held across a call into
    // the hardware layer, so this thread (which may hold the port object's locks) cannot wait for
    // an open or close that is itself waiting for those locks.
    EnterCriticalSection(OpenListLinksLock(port));
    for (ListLinks* link = port->openList.next; link != &port->openList; link = link->next) {
        OpenContext* context = ContextOfLink(link);
        EnterCriticalSection(&context->lock);
        if ((ReadDwordAtomic(&context->waitMask) & events) != 0) {
            DWORD seen = ReadDwordAtomic(&context->pendingEvents);
            for (;;) {
                DWORD previous = InterlockedCompareExchange(&context->pendingEvents, seen | events, seen);
                if (previous == seen) {
                    break;
                }
                seen = previous;
            }
            SetEvent(context->commEvent);
        }
        LeaveCriticalSection(&context->lock);
    }
    LeaveCriticalSection(OpenListLinksLock(port));
}

void UpdateWaitMaskUnion(PortDevice* port) {
    EnterCriticalSection(&port->openListLock);
    DWORD combined = 0;
    for (ListLinks* link = port->openList.next; link != &port->openList; link = link->next) {
        combined |= ReadDwordAtomic(&ContextOfLink(link)->waitMask);
    }
    WriteDwordAtomic(&port->waitMaskUnion, combined);
    LeaveCriticalSection(&port->openListLock);
}

BOOL WaitForCommEvent(OpenContext* context, DWORD* events) {
    PortDevice* port = context->portDevice;
    if (port == nullptr || OpenCount(port) == 0) {
        *events = 0;
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (ReadDwordAtomic(&context->waitMask) == 0) {
        *events = 0;
        return Fail(ERROR_INVALID_PARAMETER);
    }

    // A pre-close that came before this wait does not end it.
    WriteDwordAtomic(&context->waitAbandoned, 0);

    // Events raised before the wait began wait in pendingEvents and are delivered at once.
    DWORD result = 0;
    while (OpenCount(port) != 0) {
        EnterCriticalSection(&context->lock);
        ResetEvent(context->commEvent);
        const DWORD taken = InterlockedExchange(&context->pendingEvents, 0);
        const DWORD mask = ReadDwordAtomic(&context->waitMask);
        if ((taken & mask) != 0 || mask == 0) {
            result = mask & taken;
            LeaveCriticalSection(&context->lock);
            break;
        }
        LeaveCriticalSection(&context->lock);
        WaitForSingleObject(context->commEvent, INFINITE);
        if (ReadDwordAtomic(&context->waitAbandoned) != 0) {
            result = 0;
            break;
        }
    }

    // A port closed under the wait reports the handle invalid.
    if (OpenCount(port) == 0) {
        *events = 0;
        return Fail(ERROR_INVALID_HANDLE);
    }
    *events = result;
    return TRUE;
}
