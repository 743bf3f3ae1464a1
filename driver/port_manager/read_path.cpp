// Receive path: COM_Read with its time-out rules (the release of input flow control as the ring
// drains is in input_flow_control.cpp).
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/receive_ring.h"

extern "C" __attribute__((visibility("default"))) DWORD COM_Read(DWORD_PTR openContext, LPVOID buffer,
                                                                 DWORD count) {
    PortDevice* port = ValidateDataCall(openContext, GENERIC_READ, buffer, count);
    if (port == nullptr) {
        return MAXDWORD;
    }
    BYTE* out = static_cast<BYTE*>(buffer);

    // One reader at a time; an abort of an earlier read is forgotten.
    EnterCriticalSection(&port->readLock);
    StateClear(port, STATE_READ_ABORT);
    // A signal left by an abort for an earlier read (or by bytes this read finds in the ring
    // anyway) is dropped; an abort from now on sets both again.
    ResetEvent(port->receiveEvent);

    // The time-outs, as the application set them: products wrap in 32 bits.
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

    while (stored < count) {
        if (RingUsedNow(port) != 0) {
            // Copy what the ring holds, as much as the caller takes.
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
            // Nothing there: return, or wait for bytes as long as the time-outs allow.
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
        // Room made in the ring may let the peer send again.
        ReleaseInputFlowControl(port, false);
    }

    LeaveCriticalSection(&port->readLock);
    return stored;
}
