// Interrupt bookkeeping, the calls into the port manager, comm events, receive filtering, purge and
// line errors.
#include "driver/hardware/uart_port.h"

#include "driver/port_manager/port_manager.h"

BOOL UartPort::ResetInterrupts(BOOL /*enable*/) {
    EnterCriticalSection(&interruptLock);
    pendingInterrupts = 0;
    LeaveCriticalSection(&interruptLock);
    return TRUE;
}

BOOL UartPort::NotifyPortManager(DWORD interruptTypes) {
    EnterCriticalSection(&interruptLock);
    pendingInterrupts |= interruptTypes;
    LeaveCriticalSection(&interruptLock);

    // Taken by exchange, so a resume is reported once however many threads get here.
    if (InterlockedExchange(&powerResumed, 0) != 0) {
        if (ReadLongAtomic(&isOpen)) {
            // The modem lines may have changed while the power was off, without a change bit to
            // tell: sampling them reports them and restarts a transmitter held by CTS or DSR whose
            // hold has ended.
            GetModemStatus();
            ReportCommEvents(EV_POWER, 0);
        } else if (GetModemStatus() & MS_RLSD_ON) {
            CeEventHasOccurred(NOTIFICATION_EVENT_RS232_DETECTED, nullptr);
        }
    }

    // Serialises the interrupt thread and the notifier; the handler re-enters the lock through
    // TakePendingInterrupts on this thread.
    EnterCriticalSection(&interruptLock);
    if (portDevice != nullptr) {
        const DWORD outer = ReadDwordAtomic(&dispatchThread);
        WriteDwordAtomic(&dispatchThread, GetCurrentThreadId());
        ProcessPortInterrupts(portDevice);
        WriteDwordAtomic(&dispatchThread, outer);
    }
    LeaveCriticalSection(&interruptLock);
    return TRUE;
}

DWORD UartPort::TakePendingInterrupts() {
    EnterCriticalSection(&interruptLock);
    const DWORD pending = pendingInterrupts;
    pendingInterrupts = 0;
    LeaveCriticalSection(&interruptLock);
    return pending;
}

BOOL UartPort::ReportCommEvents(DWORD events, DWORD modemStatus) {
    if (portDevice != nullptr) {
        SignalCommEvents(portDevice, events);
    }
    // A cable plugged into the closed port.
    if (!ReadLongAtomic(&isOpen) && (events & EV_RLSD) && (modemStatus & MS_RLSD_ON)) {
        CeEventHasOccurred(NOTIFICATION_EVENT_RS232_DETECTED, nullptr);
    }
    return TRUE;
}

BOOL UartPort::FilterRxChar(BYTE* byte, BOOL parityError) {
    if (byte == nullptr) {
        return FALSE;
    }
    // The receive handler already holds configLock; it is re-entrant.
    EnterCriticalSection(&configLock);
    const DCB settings = dcb;
    LeaveCriticalSection(&configLock);

    if (settings.fDsrSensitivity && IsDsrLow()) {
        return FALSE;
    }
    BYTE value = *byte;
    if (value == 0 && settings.fNull) {
        return FALSE;
    }
    if (settings.fErrorChar && parityError) {
        value = static_cast<BYTE>(settings.ErrorChar);
    } else if (value == static_cast<BYTE>(settings.EvtChar)) {
        ReportCommEvents(EV_RXFLAG, 0);
    }
    *byte = value;
    return TRUE;
}

BOOL UartPort::Purge(DWORD flags) {
    // The abort flags concern the port manager's buffers only.
    if (flags & PURGE_RXCLEAR) {
        ClearRxFifo();
    }
    if (flags & PURGE_TXCLEAR) {
        ClearTxFifo();
    }
    return TRUE;
}

BOOL UartPort::IsCtsLow() { return (GetModemStatus() & MS_CTS_ON) == 0 ? TRUE : FALSE; }

BOOL UartPort::IsDsrLow() { return (GetModemStatus() & MS_DSR_ON) == 0 ? TRUE : FALSE; }

void UartPort::AddLineErrors(DWORD errors) {
    if (errors == 0) {
        return;
    }
    EnterCriticalSection(&configLock);
    lineErrors |= errors;
    LeaveCriticalSection(&configLock);
    ReportCommEvents(EV_ERR, 0);
}

DWORD UartPort::TakeLineErrors() {
    EnterCriticalSection(&configLock);
    const DWORD errors = lineErrors;
    lineErrors = 0;
    LeaveCriticalSection(&configLock);
    return errors;
}
