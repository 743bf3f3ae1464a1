// Device I/O control: the serial control codes, line settings and comm-event waits. Codes the port
// manager does not handle go to the hardware layer.
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/receive_ring.h"

namespace {

constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;

bool IsPowerCode(DWORD code) {
    return code == IOCTL_POWER_CAPABILITIES || code == IOCTL_POWER_GET || code == IOCTL_POWER_SET ||
           code == IOCTL_POWER_QUERY || code == IOCTL_REGISTER_POWER_RELATIONSHIP;
}

// Codes a handle without data access may use.
bool NeedsNoDataAccess(DWORD code) {
    switch (code) {
    case IOCTL_SERIAL_GET_WAIT_MASK:
    case IOCTL_SERIAL_SET_WAIT_MASK:
    case IOCTL_SERIAL_WAIT_ON_MASK:
    case IOCTL_SERIAL_GET_MODEMSTATUS:
    case IOCTL_SERIAL_GET_PROPERTIES:
    case IOCTL_SERIAL_GET_TIMEOUTS:
    case IOCTL_POWER_CAPABILITIES:
    case IOCTL_POWER_SET:
    case IOCTL_POWER_QUERY:
        return true;
    default:
        return false;
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL PassToHardware(PortDevice* port, DWORD code, PBYTE input, DWORD inputLength, PBYTE output,
                    DWORD outputLength, PDWORD bytesReturned) {
    const HardwareOps* ops = Ops(port);
    if (ops->Ioctl == nullptr ||
        !ops->Ioctl(port->hardwareContext, code, input, inputLength, output, outputLength, bytesReturned)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return TRUE;
}

// Output records go through a copy: the caller's buffer need not be aligned.
template <typename T>
void CopyOut(PBYTE output, PDWORD bytesReturned, const T& value) {
    __builtin_memcpy(output, &value, sizeof(T));
    *bytesReturned = sizeof(T);
}

template <typename T>
T CopyIn(const BYTE* input) {
    T value;
    __builtin_memcpy(&value, input, sizeof(T));
    return value;
}

void Purge(PortDevice* port, DWORD flags) {
    // 1: the hardware purges its own queues.
    Ops(port)->PurgeComm(port->hardwareContext, flags);
    // 2
    if ((flags & PURGE_RXCLEAR) != 0) {
        EnterCriticalSection(&port->rxLock);
        RingDiscardAll(port);
        LeaveCriticalSection(&port->rxLock);
        ReleaseInputFlowControl(port, true);
    }
    // 3: the reader returns. The event is set, not pulsed: an abort that comes between the
    // reader's last look at ReadAbort and its wait is still seen by the wait. A read that starts
    // later clears both, so nothing is left behind for it.
    if ((flags & PURGE_RXABORT) != 0) {
        StateSet(port, STATE_READ_ABORT);
        SetEvent(port->receiveEvent);
    }
    // 4
    if ((flags & PURGE_TXABORT) != 0) {
        StateSet(port, STATE_WRITE_ABORT);
        SetEvent(port->transmitDoneEvent);
    }
}

}  // namespace

BOOL SetLineSettings(PortDevice* port, const DCB* dcb) {
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;
    // The caller's record is read once; the hardware and the port manager both get this copy.
    DCB settings;
    __builtin_memcpy(&settings, dcb, sizeof(DCB));

    // 1-2: on a refusal the port object is put back to the DCB the port manager still reports
    // (it kept the fields it accepted), so both layers agree.
    const DCB previous = DcbSnapshot(port);
    if (!ops->SetDcb(hardware, &settings)) {
        DCB restore = previous;
        ops->SetDcb(hardware, &restore);
        return FALSE;
    }

    // The DCB and the line changes go together under flowLock: the producer takes its copy of the
    // DCB inside the lock, so a lowering it decided on under the old settings cannot land after a
    // raise made here for the new ones.
    EnterCriticalSection(InputFlowLock(port));
    StoreDcb(port, settings);

    // 3-4: RTS_CONTROL_TOGGLE leaves RTS to the transmit path.
    if (settings.fDtrControl == DTR_CONTROL_DISABLE) {
        ops->ClearDtr(hardware);
    } else if (settings.fDtrControl == DTR_CONTROL_ENABLE) {
        ops->SetDtr(hardware);
    }
    if (settings.fRtsControl == RTS_CONTROL_DISABLE) {
        ops->ClearRts(hardware);
    } else if (settings.fRtsControl == RTS_CONTROL_ENABLE) {
        ops->SetRts(hardware);
    }

    // 5-6: DTR is lowered here only if it was up, RTS stays low only if it was already low.
    const ULONGLONG used = RingUsedNow(port);
    const bool aboveThreeQuarters = 4 * used > 3ull * port->rxSize;
    if (settings.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        if (!StateHas(port, STATE_DTR_DROPPED) && aboveThreeQuarters) {
            StateSet(port, STATE_DTR_DROPPED);
            ops->ClearDtr(hardware);
        } else {
            StateClear(port, STATE_DTR_DROPPED);
            ops->SetDtr(hardware);
        }
    }
    if (settings.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        if (StateHas(port, STATE_RTS_DROPPED) && aboveThreeQuarters) {
            ops->ClearRts(hardware);
        } else {
            StateClear(port, STATE_RTS_DROPPED);
            ops->SetRts(hardware);
        }
    }
    LeaveCriticalSection(InputFlowLock(port));

    // Input XON/XOFF ends while the peer is stopped by our XOFF: nothing would ever send its XON,
    // so it goes now (with the characters of the settings that stopped it), and the hold the XOFF
    // put on our own writes ends with it.
    if (previous.fInX && !settings.fInX) {
        SendXonIfOwed(port, previous, XonRelease::WhenXonXoffEnds);
    }

    // 7: with XON/XOFF off nothing could ever release a hold, so it ends with it and a held write
    // goes on.
    if (settings.fOutX || settings.fInX) {
        StateSet(port, STATE_XON_XOFF_ACTIVE);
    } else if ((StateClear(port, STATE_XON_XOFF_ACTIVE | STATE_TX_HELD | STATE_XOFF_SENT) & STATE_TX_HELD) != 0) {
        TransmitPump(port);
    }

    // 8
    return TRUE;
}

BOOL WaitForCommEvent(OpenContext* context, DWORD* events) {
    PortDevice* port = context->portDevice;
    // 1-2
    if (port == nullptr || OpenCount(port) == 0) {
        *events = 0;
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (ReadDwordAtomic(&context->waitMask) == 0) {
        *events = 0;
        return Fail(ERROR_INVALID_PARAMETER);
    }

    // 3
    WriteDwordAtomic(&context->waitAbandoned, 0);

    // 4: events raised before the wait began wait in pendingEvents and are delivered at once.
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

    // 5
    if (OpenCount(port) == 0) {
        *events = 0;
        return Fail(ERROR_INVALID_HANDLE);
    }
    *events = result;
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL COM_IOControl(DWORD_PTR openContext, DWORD code,
                                                                     PBYTE input, DWORD inputLength,
                                                                     PBYTE output, DWORD outputLength,
                                                                     PDWORD bytesReturned) {
    OpenContext* context = reinterpret_cast<OpenContext*>(openContext);
    // 1
    if (context == nullptr || context->portDevice == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    PortDevice* port = context->portDevice;
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;

    // 2: bus-namespace handles reach only the power codes, open port or not.
    if ((context->access & DEVACCESS_BUSNAMESPACE) != 0) {
        if (!IsPowerCode(code)) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        return PassToHardware(port, code, input, inputLength, output, outputLength, bytesReturned);
    }

    // 3
    if (OpenCount(port) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }

    // 4: the record is looked at only when the input holds all of it.
    if (code == IOCTL_PSL_NOTIFY) {
        if (input != nullptr && inputLength >= sizeof(DEVICE_PSL_NOTIFY)) {
            const auto notify = CopyIn<DEVICE_PSL_NOTIFY>(input);
            if (notify.dwSize == sizeof(DEVICE_PSL_NOTIFY) && notify.dwFlags == DLL_PROCESS_EXITING) {
                COM_PreClose(openContext);
            }
        }
        return TRUE;
    }

    // 5
    if (!NeedsNoDataAccess(code) && (context->access & kDataAccess) == 0) {
        return Fail(ERROR_INVALID_ACCESS);
    }

    // 6
    const auto inputAtLeast = [&](DWORD bytes) { return input != nullptr && inputLength >= bytes; };
    const auto outputAtLeast = [&](DWORD bytes) {
        return output != nullptr && bytesReturned != nullptr && outputLength >= bytes;
    };

    switch (code) {
    case IOCTL_SERIAL_SET_BREAK_ON:
        ops->SetBreak(hardware);
        return TRUE;
    case IOCTL_SERIAL_SET_BREAK_OFF:
        ops->ClearBreak(hardware);
        return TRUE;
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
        if (DcbSnapshot(port).fDtrControl == DTR_CONTROL_HANDSHAKE) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (code == IOCTL_SERIAL_SET_DTR) {
            ops->SetDtr(hardware);
        } else {
            ops->ClearDtr(hardware);
        }
        return TRUE;
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
        if (DcbSnapshot(port).fRtsControl == RTS_CONTROL_HANDSHAKE) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (code == IOCTL_SERIAL_SET_RTS) {
            ops->SetRts(hardware);
        } else {
            ops->ClearRts(hardware);
        }
        return TRUE;
    case IOCTL_SERIAL_SET_XOFF:
        if (StateHas(port, STATE_XON_XOFF_ACTIVE)) {
            StateSet(port, STATE_TX_HELD | STATE_XOFF_SENT);
        }
        return TRUE;
    case IOCTL_SERIAL_SET_XON:
        if (StateHas(port, STATE_XON_XOFF_ACTIVE)) {
            StateClear(port, STATE_TX_HELD | STATE_XOFF_SENT);
            TransmitPump(port);  // a write held by an XOFF continues, as after a received XON
        }
        return TRUE;
    case IOCTL_SERIAL_GET_WAIT_MASK:
        if (!outputAtLeast(sizeof(DWORD))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        CopyOut(output, bytesReturned, ReadDwordAtomic(&context->waitMask));
        return TRUE;
    case IOCTL_SERIAL_SET_WAIT_MASK: {
        if (!inputAtLeast(sizeof(DWORD))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        const DWORD mask = CopyIn<DWORD>(input);
        EnterCriticalSection(&context->lock);
        WriteDwordAtomic(&context->waitMask, mask);
        WriteDwordAtomic(&context->waitAbandoned, 1);
        SetEvent(context->commEvent);  // a waiting WAIT_ON_MASK returns with 0
        LeaveCriticalSection(&context->lock);
        UpdateWaitMaskUnion(port);
        return TRUE;
    }
    case IOCTL_SERIAL_WAIT_ON_MASK: {
        if (!outputAtLeast(sizeof(DWORD))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        DWORD events = 0;
        const BOOL result = WaitForCommEvent(context, &events);
        CopyOut(output, bytesReturned, events);
        return result;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS: {
        if (!outputAtLeast(sizeof(SERIAL_DEV_STATUS))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        SERIAL_DEV_STATUS status = {};
        status.Errors = ops->GetStatus(hardware, &status.ComStat);
        status.ComStat.cbInQue = RingUsedNow(port);
        status.ComStat.cbOutQue = ReadDwordAtomic(&port->writeLength);
        const DWORD flags = StateFlags(port);
        status.ComStat.fXoffHold = (flags & STATE_TX_HELD) != 0 ? 1 : 0;
        status.ComStat.fXoffSent = (flags & STATE_XOFF_SENT) != 0 ? 1 : 0;
        CopyOut(output, bytesReturned, status);
        return TRUE;
    }
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
        if (!outputAtLeast(sizeof(DWORD))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        DWORD modemStatus = 0;
        ops->GetModemStatus(hardware, &modemStatus);
        CopyOut(output, bytesReturned, modemStatus);
        return TRUE;
    }
    case IOCTL_SERIAL_GET_PROPERTIES: {
        if (!outputAtLeast(sizeof(COMMPROP))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        COMMPROP properties = {};
        ops->GetCommProperties(hardware, &properties);
        CopyOut(output, bytesReturned, properties);
        return TRUE;
    }
    case IOCTL_SERIAL_SET_TIMEOUTS: {
        if (!inputAtLeast(sizeof(COMMTIMEOUTS))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        const auto timeouts = CopyIn<COMMTIMEOUTS>(input);
        StoreTimeouts(port, timeouts);
        ops->SetCommTimeouts(hardware, &timeouts);
        return TRUE;
    }
    case IOCTL_SERIAL_GET_TIMEOUTS:
        if (!outputAtLeast(sizeof(COMMTIMEOUTS))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        CopyOut(output, bytesReturned, TimeoutsSnapshot(port));
        return TRUE;
    case IOCTL_SERIAL_PURGE:
        if (!inputAtLeast(sizeof(DWORD))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        Purge(port, CopyIn<DWORD>(input));
        return TRUE;
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        // The queue sizes are fixed.
        if (!inputAtLeast(sizeof(SERIAL_QUEUE_SIZES))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        return TRUE;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        if (!inputAtLeast(1)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // TRUE only when the character went out ahead of pending data.
        if (!ops->TransmitCommChar(hardware, input[0])) {
            return Fail(ERROR_GEN_FAILURE);
        }
        return TRUE;
    case IOCTL_SERIAL_GET_DCB:
        if (!outputAtLeast(sizeof(DCB))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        CopyOut(output, bytesReturned, DcbSnapshot(port));
        return TRUE;
    case IOCTL_SERIAL_SET_DCB:
        if (!inputAtLeast(sizeof(DCB))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (!SetLineSettings(port, reinterpret_cast<const DCB*>(input))) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        return TRUE;
    case IOCTL_SERIAL_ENABLE_IR:
        // A refusal sets no error code.
        return ops->EnableIr(hardware, DcbSnapshot(port).BaudRate) ? TRUE : FALSE;
    case IOCTL_SERIAL_DISABLE_IR:
        ops->DisableIr(hardware);
        return TRUE;
    default:
        return PassToHardware(port, code, input, inputLength, output, outputLength, bytesReturned);
    }
}
