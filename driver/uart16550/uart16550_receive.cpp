// Receive path: receive enable and FIFO trigger, the receive handler and FIFO clearing.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

namespace {

struct RxTrigger {
    BYTE fcrBits;
    BYTE level;
};

constexpr RxTrigger RxTriggerTable[4] = {{0x00, 0}, {0x40, 4}, {0x80, 8}, {0xC0, 14}};

const RxTrigger& SelectTrigger(DWORD waterMarker) {
    for (int row = 3; row >= 1; --row) {
        if (RxTriggerTable[row].level <= waterMarker) {
            return RxTriggerTable[row];
        }
    }
    return RxTriggerTable[0];
}

}  // namespace

BYTE Uart16550Port::GetRxTriggerLevel() { return SelectTrigger(waterMarker).level; }

BYTE Uart16550Port::GetRxTriggerBits() { return SelectTrigger(waterMarker).fcrBits; }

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
