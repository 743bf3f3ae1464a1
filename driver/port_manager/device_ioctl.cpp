// Device I/O control: the serial control codes, line settings and comm-event waits. Codes the port
// manager does not handle go to the hardware layer.
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/receive_ring.h"

namespace {

// Either bit is enough: COM_IOControl refuses a handle only when neither is present, so one opened
// for reading alone passes the check too.
constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;

// These codes are all a bus-namespace handle can send. COM_IOControl answers anything else on such
// a handle with ERROR_INVALID_HANDLE before it looks at the buffers.
bool IsPowerCode(DWORD code) {
    return code == IOCTL_POWER_CAPABILITIES || code == IOCTL_POWER_GET || code == IOCTL_POWER_SET ||
           code == IOCTL_POWER_QUERY || code == IOCTL_REGISTER_POWER_RELATIONSHIP;
}

// What each code asks of a call before it runs: whether the handle needs read or write access, and
// how many bytes the input and the output must hold at least. A code that returns a record
// returns exactly its output size in bytes. Codes not listed go to the hardware layer and need data
// access.
struct IoctlRule {
    DWORD code;
    bool dataAccess;
    DWORD input;
    DWORD output;
};

constexpr IoctlRule kIoctlRules[] = {
    {IOCTL_SERIAL_SET_BREAK_ON, true, 0, 0},
    {IOCTL_SERIAL_SET_BREAK_OFF, true, 0, 0},
    {IOCTL_SERIAL_SET_DTR, true, 0, 0},
    {IOCTL_SERIAL_CLR_DTR, true, 0, 0},
    {IOCTL_SERIAL_SET_RTS, true, 0, 0},
    {IOCTL_SERIAL_CLR_RTS, true, 0, 0},
    {IOCTL_SERIAL_SET_XOFF, true, 0, 0},
    {IOCTL_SERIAL_SET_XON, true, 0, 0},
    {IOCTL_SERIAL_GET_WAIT_MASK, false, 0, sizeof(DWORD)},
    {IOCTL_SERIAL_SET_WAIT_MASK, false, sizeof(DWORD), 0},
    {IOCTL_SERIAL_WAIT_ON_MASK, false, 0, sizeof(DWORD)},
    {IOCTL_SERIAL_GET_COMMSTATUS, true, 0, sizeof(SERIAL_DEV_STATUS)},
    {IOCTL_SERIAL_GET_MODEMSTATUS, false, 0, sizeof(DWORD)},
    {IOCTL_SERIAL_GET_PROPERTIES, false, 0, sizeof(COMMPROP)},
    {IOCTL_SERIAL_SET_TIMEOUTS, true, sizeof(COMMTIMEOUTS), 0},
    {IOCTL_SERIAL_GET_TIMEOUTS, false, 0, sizeof(COMMTIMEOUTS)},
    {IOCTL_SERIAL_PURGE, true, sizeof(DWORD), 0},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, true, sizeof(SERIAL_QUEUE_SIZES), 0},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, true, 1, 0},
    {IOCTL_SERIAL_GET_DCB, true, 0, sizeof(DCB)},
    {IOCTL_SERIAL_SET_DCB, true, sizeof(DCB), 0},
    {IOCTL_SERIAL_ENABLE_IR, true, 0, 0},
    {IOCTL_SERIAL_DISABLE_IR, true, 0, 0},
    // Power codes, served by the port object: the power manager's handles carry no data access.
    {IOCTL_POWER_CAPABILITIES, false, 0, 0},
    {IOCTL_POWER_SET, false, 0, 0},
    {IOCTL_POWER_QUERY, false, 0, 0},
};

constexpr IoctlRule kHardwareRule = {0, true, 0, 0};

const IoctlRule& RuleOf(DWORD code) {
    for (const IoctlRule& rule : kIoctlRules) {
        if (rule.code == code) {
            return rule;
        }
    }
    return kHardwareRule;
}

// A null Ioctl entry and a refusal by the hardware look the same to the caller, because both end
// in ERROR_INVALID_PARAMETER. The pointers and lengths go through unchecked, so the hardware layer
// has to test them itself.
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
    // Neither the room in output nor the two pointers are tested here; outputAtLeast(sizeof(T))
    // must have succeeded first.
    __builtin_memcpy(output, &value, sizeof(T));
    *bytesReturned = sizeof(T);
}

template <typename T>
T CopyIn(const BYTE* input) {
    // The input must hold at least sizeof(T) bytes, which the callers check beforehand. Working on
    // a local copy also lets the input start at an odd address.
    T value;
    __builtin_memcpy(&value, input, sizeof(T));
    return value;
}

void Purge(PortDevice* port, DWORD flags) {
    // The hardware purges its own queues.
    Ops(port)->PurgeComm(port->hardwareContext, flags);
    // Cleared input: the ring empties and input flow control lets the peer send again.
    if ((flags & PURGE_RXCLEAR) != 0) {
        EnterCriticalSection(&port->rxLock);
        RingDiscardAll(port);
        LeaveCriticalSection(&port->rxLock);
        ReleaseInputFlowControl(port, true);
    }
    // The reader returns. The event is set, not pulsed: an abort that comes between the
    // reader's last look at ReadAbort and its wait is still seen by the wait. A read that starts
    // later clears both, so nothing is left behind for it.
    if ((flags & PURGE_RXABORT) != 0) {
        StateSet(port, STATE_READ_ABORT);
        SetEvent(port->receiveEvent);
    }
    // The writer returns.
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

    // On a refusal the port object is put back to the DCB the port manager still reports
    // (it kept the fields it accepted), so both layers agree.
    const DCB previous = DcbSnapshot(port);
    if (!ops->SetDcb(hardware, &settings)) {
        DCB restore = previous;
        ops->SetDcb(hardware, &restore);
        return FALSE;
    }

    ApplyInputFlowSettings(port, previous, settings);

    // With XON/XOFF off nothing could ever release a hold, so it ends with it and a held write
    // goes on.
    if (settings.fOutX || settings.fInX) {
        StateSet(port, STATE_XON_XOFF_ACTIVE);
    } else if ((StateClear(port, STATE_XON_XOFF_ACTIVE | STATE_TX_HELD | STATE_XOFF_SENT) & STATE_TX_HELD) != 0) {
        TransmitPump(port);
    }

    return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL COM_IOControl(DWORD_PTR openContext, DWORD code,
                                                                     PBYTE input, DWORD inputLength,
                                                                     PBYTE output, DWORD outputLength,
                                                                     PDWORD bytesReturned) {
    OpenContext* context = reinterpret_cast<OpenContext*>(openContext);
    if (context == nullptr || context->portDevice == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    PortDevice* port = context->portDevice;
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;

    // Bus-namespace handles reach only the power codes, open port or not.
    if ((context->access & DEVACCESS_BUSNAMESPACE) != 0) {
        if (!IsPowerCode(code)) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        return PassToHardware(port, code, input, inputLength, output, outputLength, bytesReturned);
    }

    if (OpenCount(port) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }

    // A process exits: its handle is pre-closed. The record is looked at only when the input holds
    // all of it.
    if (code == IOCTL_PSL_NOTIFY) {
        if (input != nullptr && inputLength >= sizeof(DEVICE_PSL_NOTIFY)) {
            const auto notify = CopyIn<DEVICE_PSL_NOTIFY>(input);
            if (notify.dwSize == sizeof(DEVICE_PSL_NOTIFY) && notify.dwFlags == DLL_PROCESS_EXITING) {
                COM_PreClose(openContext);
            }
        }
        return TRUE;
    }

    const IoctlRule& rule = RuleOf(code);
    if (rule.dataAccess && (context->access & kDataAccess) == 0) {
        return Fail(ERROR_INVALID_ACCESS);
    }
    if (rule.input != 0 && (input == nullptr || inputLength < rule.input)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (rule.output != 0 && (output == nullptr || bytesReturned == nullptr || outputLength < rule.output)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }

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
        CopyOut(output, bytesReturned, ReadDwordAtomic(&context->waitMask));
        return TRUE;
    case IOCTL_SERIAL_SET_WAIT_MASK: {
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
        DWORD events = 0;
        const BOOL result = WaitForCommEvent(context, &events);
        CopyOut(output, bytesReturned, events);
        return result;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS: {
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
        DWORD modemStatus = 0;
        ops->GetModemStatus(hardware, &modemStatus);
        CopyOut(output, bytesReturned, modemStatus);
        return TRUE;
    }
    case IOCTL_SERIAL_GET_PROPERTIES: {
        COMMPROP properties = {};
        ops->GetCommProperties(hardware, &properties);
        CopyOut(output, bytesReturned, properties);
        return TRUE;
    }
    case IOCTL_SERIAL_SET_TIMEOUTS: {
        const auto timeouts = CopyIn<COMMTIMEOUTS>(input);
        StoreTimeouts(port, timeouts);
        ops->SetCommTimeouts(hardware, &timeouts);
        return TRUE;
    }
    case IOCTL_SERIAL_GET_TIMEOUTS:
        CopyOut(output, bytesReturned, TimeoutsSnapshot(port));
        return TRUE;
    case IOCTL_SERIAL_PURGE:
        Purge(port, CopyIn<DWORD>(input));
        return TRUE;
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        return TRUE;  // the queue sizes are fixed
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        // TRUE only when the character went out ahead of pending data.
        if (!ops->TransmitCommChar(hardware, input[0])) {
            return Fail(ERROR_GEN_FAILURE);
        }
        return TRUE;
    case IOCTL_SERIAL_GET_DCB:
        CopyOut(output, bytesReturned, DcbSnapshot(port));
        return TRUE;
    case IOCTL_SERIAL_SET_DCB:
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
