// Transmit path: the transmit pump and COM_Write. The caller's buffer is not copied: it is
// published as the pending transmit buffer and fed to the hardware by the pump, on the writer's
// thread and then on the interrupt thread at every transmit indication.
#include "driver/port_manager/port_manager.h"
#include "driver/port_manager/port_device.h"

namespace {

// The caller holds transmitLock.
void ClearTransmitDescriptor(PortDevice* port) {
    port->txPermissions = 0;
    port->txBuffer = nullptr;
    port->txLength = 0;
    port->txIndex = 0;
}

}  // namespace

void TransmitPump(PortDevice* port) {
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;

    // A closed port has nothing left to send.
    EnterCriticalSection(&port->transmitLock);
    if (OpenCount(port) == 0) {
        ClearTransmitDescriptor(port);
    }

    // A nested entry on this thread only asks the running pump for one more pass.
    if (InterlockedIncrement(&port->pumpRequests) != 1) {
        LeaveCriticalSection(&port->transmitLock);
        return;
    }

    // Offer what is left of the write (nothing while XOFF holds it); with nothing left, tell the
    // port so and wake the writer.
    do {
        if (port->txBuffer != nullptr && port->txLength - port->txIndex != 0) {
            const DWORD previousPermissions = SetProcPermissions(port->txPermissions);
            const BOOL previousMode = SetKMode(TRUE);
            if (DcbSnapshot(port).fRtsControl == RTS_CONTROL_TOGGLE) {
                ops->SetRts(hardware);
            }
            const DWORD offered = StateHas(port, STATE_TX_HELD) ? 0 : port->txLength - port->txIndex;
            DWORD accepted = offered;
            ops->TxIntrHandler(hardware, port->txBuffer + port->txIndex, &accepted);
            if (accepted > offered) {
                accepted = offered;
            }
            port->writeSent += accepted;
            port->txIndex += accepted;
            SetKMode(previousMode);
            SetProcPermissions(previousPermissions);
        } else {
            DWORD none = 0;
            ops->TxIntrHandler(hardware, nullptr, &none);
            ClearTransmitDescriptor(port);
            SetEvent(port->transmitDoneEvent);
        }
    } while (InterlockedDecrement(&port->pumpRequests) != 0);

    LeaveCriticalSection(&port->transmitLock);
}

extern "C" __attribute__((visibility("default"))) DWORD COM_Write(DWORD_PTR openContext, LPCVOID buffer,
                                                                  DWORD count) {
    PortDevice* port = ValidateDataCall(openContext, GENERIC_WRITE, buffer, count);
    if (port == nullptr) {
        return MAXDWORD;
    }

    // One writer at a time.
    EnterCriticalSection(&port->writeLock);

    // The caller's buffer becomes the write the pump sends from.
    EnterCriticalSection(&port->transmitLock);
    StateClear(port, STATE_WRITE_ABORT);
    WaitForSingleObject(port->transmitDoneEvent, 0);
    port->txPermissions = GetCurrentPermissions();
    port->txBuffer = static_cast<const BYTE*>(buffer);
    port->txLength = count;
    port->txIndex = 0;
    port->writeSent = 0;
    WriteDwordAtomic(&port->writeLength, count);
    ResetEvent(port->transmitDoneEvent);
    LeaveCriticalSection(&port->transmitLock);

    TransmitPump(port);

    // Until the last byte is handed over, or the time-out: 32-bit arithmetic, 0 waits without
    // limit. How the wait ended is not examined.
    const COMMTIMEOUTS timeouts = TimeoutsSnapshot(port);
    const DWORD limit = timeouts.WriteTotalTimeoutMultiplier * count + timeouts.WriteTotalTimeoutConstant;
    WaitForSingleObject(port->transmitDoneEvent, limit == 0 ? INFINITE : limit);

    // A port closed under the write reports the handle invalid.
    if (!StateHas(port, STATE_WRITE_ABORT) && OpenCount(port) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
    }

    // Bytes not accepted by now are dropped.
    EnterCriticalSection(&port->transmitLock);
    ClearTransmitDescriptor(port);
    WriteDwordAtomic(&port->writeLength, 0);
    const DWORD sent = port->writeSent;
    LeaveCriticalSection(&port->transmitLock);

    // Lowered while writeLock is still held, so that it cannot drop RTS in the middle of the next
    // write.
    if (DcbSnapshot(port).fRtsControl == RTS_CONTROL_TOGGLE) {
        Ops(port)->ClearRts(port->hardwareContext);
    }

    LeaveCriticalSection(&port->writeLock);
    SignalCommEvents(port, EV_TXEMPTY);
    return sent;
}
