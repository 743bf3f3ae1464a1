// Receive path: COM_Read with its time-out rules, and the release of input flow control as the
// ring drains.
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/receive_ring.h"

void SendXonIfOwed(PortDevice* port, const DCB& dcb, XonRelease when) {
    // XON once more than XoffLim bytes are free (XonLim is not consulted).
    EnterCriticalSection(InputFlowLock(port));
    if (*XonInFlight(port) != 0 || !StateHas(port, STATE_XOFF_SENT) ||
        (when == XonRelease::AsRingDrains &&
         RingFree(RingReadIndex(port), RingWriteIndex(port), port->rxSize) <= dcb.XoffLim) ||
        StateClear(port, STATE_XOFF_SENT) == 0) {
        LeaveCriticalSection(InputFlowLock(port));
        return;
    }
    *XonInFlight(port) = 1;
    LeaveCriticalSection(InputFlowLock(port));

    const BOOL sent = Ops(port)->TransmitCommChar(port->hardwareContext, static_cast<BYTE>(dcb.XonChar));

    EnterCriticalSection(InputFlowLock(port));
    *XonInFlight(port) = 0;
    if (!sent && when != XonRelease::WhenXonXoffEnds) {
        StateSet(port, STATE_XOFF_SENT);  // the peer is still stopped: the next release tries again
    }
    LeaveCriticalSection(InputFlowLock(port));

    if ((sent || when == XonRelease::WhenXonXoffEnds) && !dcb.fTXContinueOnXoff && StateClear(port, STATE_TX_HELD) != 0) {
        // A write held by the port's own XOFF continues.
        TransmitPump(port);
    }
}

void ReleaseInputFlowControl(PortDevice* port, bool unconditional) {
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;
    const DCB dcb = DcbSnapshot(port);
    const DWORD size = port->rxSize;

    if (dcb.fInX) {
        SendXonIfOwed(port, dcb, unconditional ? XonRelease::Unconditional : XonRelease::AsRingDrains);
    }

    // RTS, then DTR, once the ring is less than half full.
    EnterCriticalSection(InputFlowLock(port));
    if (unconditional || 2ull * RingUsedNow(port) < size) {
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && StateHas(port, STATE_RTS_DROPPED) &&
            StateClear(port, STATE_RTS_DROPPED) != 0) {
            ops->SetRts(hardware);
        }
        if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && StateHas(port, STATE_DTR_DROPPED) &&
            StateClear(port, STATE_DTR_DROPPED) != 0) {
            ops->SetDtr(hardware);
        }
    }
    LeaveCriticalSection(InputFlowLock(port));
}

extern "C" __attribute__((visibility("default"))) DWORD COM_Read(DWORD_PTR openContext, LPVOID buffer,
                                                                 DWORD count) {
    // 1
    PortDevice* port = ValidateDataCall(openContext, GENERIC_READ, buffer, count);
    if (port == nullptr) {
        return MAXDWORD;
    }
    BYTE* out = static_cast<BYTE*>(buffer);

    // 2
    EnterCriticalSection(&port->readLock);
    StateClear(port, STATE_READ_ABORT);
    // A signal left by an abort for an earlier read (or by bytes this read finds in the ring
    // anyway) is dropped; an abort from now on sets both again.
    ResetEvent(port->receiveEvent);

    // 3: products wrap in 32 bits.
    const COMMTIMEOUTS timeouts = TimeoutsSnapshot(port);
    const DWORD interval = timeouts.ReadIntervalTimeout;
    const DWORD multiplier = timeouts.ReadTotalTimeoutMultiplier;
    const DWORD constant = timeouts.ReadTotalTimeoutConstant;
    const DWORD total = multiplier == MAXDWORD ? constant : multiplier * count + constant;
    DWORD effectiveInterval = interval;
    if (multiplier != MAXDWORD && interval != 0 && interval < MAXDWORD - 8 * multiplier) {
        effectiveInterval = interval + 8 * multiplier;
    }
    DWORD waited = 0;
    DWORD stored = 0;

    // 4
    while (stored < count) {
        if (RingUsedNow(port) != 0) {
            // 4.1
            EnterCriticalSection(&port->rxLock);
            const DWORD read = RingReadIndex(port);
            DWORD take = RingReadable(read, RingWriteIndex(port), port->rxSize);
            if (take > count - stored) {
                take = count - stored;
            }
            __builtin_memcpy(out + stored, port->rxBuffer + read, take);
            WriteDwordAtomic(&port->rxRead, RingAdvance(read, take, port->rxSize));
            LeaveCriticalSection(&port->rxLock);
            stored += take;
        } else {
            // 4.2
            if (effectiveInterval == MAXDWORD && (total == 0 || stored > 0)) {
                break;
            }
            const DWORD limit = total == 0 ? INFINITE : total;
            if (waited >= limit) {
                break;
            }
            DWORD wait = limit == INFINITE ? INFINITE : limit - waited;
            if (stored > 0) {
                const DWORD gap = effectiveInterval == 0 ? INFINITE : effectiveInterval;
                if (gap < wait) {
                    wait = gap;
                }
            }
            // An abort that came while this call was copying must not wait for the event: a pulse
            // given then is gone.
            if (StateHas(port, STATE_READ_ABORT)) {
                break;
            }
            const DWORD start = GetTickCount();
            const DWORD result = WaitForSingleObject(port->receiveEvent, wait);
            const DWORD elapsed = GetTickCount() - start;
            if (result != WAIT_OBJECT_0) {
                break;
            }
            waited += elapsed;
            if (StateHas(port, STATE_READ_ABORT)) {
                break;
            }
            if (OpenCount(port) == 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                break;
            }
        }
        // 4.3
        ReleaseInputFlowControl(port, false);
    }

    // 5
    LeaveCriticalSection(&port->readLock);
    return stored;
}
