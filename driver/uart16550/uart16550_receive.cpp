// Receive path: receive enable and FIFO trigger, the receive handler and FIFO clearing, and the
// line status: the line-status interrupt and the errors and breaks of received characters.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

namespace {

const RxTrigger& SelectTrigger(const UartVariant& variant, DWORD waterMarker) {
    for (int row = 3; row >= 1; --row) {
        if (variant.rxTriggers[row].level <= waterMarker) {
            return variant.rxTriggers[row];
        }
    }
    return variant.rxTriggers[0];
}

}  // namespace

BYTE Uart16550Port::GetRxTriggerLevel() { return SelectTrigger(variant, waterMarker).level; }

BYTE Uart16550Port::GetRxTriggerBits() { return SelectTrigger(variant, waterMarker).fcrBits; }

BOOL Uart16550Port::EnableReceiver(BOOL enable) {
    EnterCriticalSection(&configLock);
    if (enable) {
        const BYTE trigger = GetRxTriggerBits();
        // The trigger bits are ORed into the shadow, not substituted.
        registers->WriteFCR(static_cast<BYTE>((trigger & FCR_TRIGGER_MASK) | registers->GetFCR() |
                                              FCR_FIFO_ENABLE | FCR_RX_RESET));
        registers->WriteIER(static_cast<BYTE>(registers->ReadIER() | IER_RDA));
        registers->ReadLSR();  // clears a stale line-status condition
        rxHeadErrors = 0;
    } else {
        registers->WriteIER(static_cast<BYTE>(registers->ReadIER() & ~IER_RDA));
    }
    LeaveCriticalSection(&configLock);
    return TRUE;
}

DWORD Uart16550Port::RxIntrHandler(BYTE* buffer, DWORD* count) {
    if (buffer == nullptr || count == nullptr) {
        return 0;
    }
    DWORD room = *count;
    InterlockedExchange(&rxAbort, FALSE);
    DWORD stored = 0;
    EnterCriticalSection(&configLock);
    while (room > 0) {
        if (ReadLongAtomic(&rxAbort)) {
            break;
        }
        // One LSR read per byte: it records that byte's errors and gives its parity flag.
        const BYTE lsr = CheckLineStatus();
        if ((lsr & LSR_DR) == 0) {
            break;
        }
        BYTE ch = registers->ReadRBR();
        // This read's parity flag, or one an earlier LSR read saw for this byte and cleared.
        const bool parityError = ((lsr | rxHeadErrors) & LSR_PE) != 0;
        rxHeadErrors = 0;
        if (FilterRxChar(&ch, parityError ? TRUE : FALSE)) {
            buffer[stored++] = ch;
            --room;
        }
    }
    if (ReadLongAtomic(&rxAbort)) {
        stored = 0;  // a purge intervened: what was collected is discarded with the FIFO
    }
    LeaveCriticalSection(&configLock);
    *count = stored;
    return 0;
}

DWORD Uart16550Port::ClearRxFifo() {
    // Set before waiting for the lock, so that a drain in progress stops at its next byte.
    InterlockedExchange(&rxAbort, TRUE);
    EnterCriticalSection(&configLock);
    registers->WriteFCR(static_cast<BYTE>(registers->GetFCR() | FCR_RX_RESET));
    rxHeadErrors = 0;  // the byte they belonged to is gone
    LeaveCriticalSection(&configLock);
    return 0;
}

BOOL Uart16550Port::EnableLineInterrupt(BOOL enable) {
    EnterCriticalSection(&configLock);
    if (enable) {
        registers->WriteIER(static_cast<BYTE>(registers->ReadIER() | IER_RLS));
        registers->WriteLCR(LCR_8N1);  // as a whole: 8 data bits, 1 stop, no parity, no break
    } else {
        registers->WriteIER(static_cast<BYTE>(registers->ReadIER() & ~IER_RLS));
    }
    LeaveCriticalSection(&configLock);
    return TRUE;
}

DWORD Uart16550Port::LineIntrHandler() {
    CheckLineStatus();
    return 0;
}

BYTE Uart16550Port::CheckLineStatus() {
    EnterCriticalSection(&configLock);
    const BYTE lsr = registers->ReadLSR();  // the chip clears the error bits on this read
    if ((lsr & LSR_DR) != 0) {
        // The errors belong to the byte at the head of the receive FIFO: whichever read saw them
        // (the line-status interrupt, a transmit check), the receive loop applies them to that byte.
        rxHeadErrors = static_cast<BYTE>(rxHeadErrors | (lsr & LSR_PE));
    }
    LeaveCriticalSection(&configLock);

    DWORD errors = 0;
    if (lsr & LSR_OE) {
        errors |= CE_OVERRUN;
    }
    if (lsr & LSR_PE) {
        errors |= CE_RXPARITY;
    }
    if (lsr & LSR_FE) {
        errors |= CE_FRAME;
    }
    if (errors != 0) {
        AddLineErrors(errors);
    }
    if (lsr & LSR_BI) {
        ReportCommEvents(EV_BREAK, 0);
    }
    return lsr;
}
