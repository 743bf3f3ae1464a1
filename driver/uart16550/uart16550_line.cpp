// Line status: the line-status interrupt, error and break reporting, and the break condition.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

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

BOOL Uart16550Port::SetBreak(BOOL on) {
    EnterCriticalSection(&configLock);
    const BYTE lcr = registers->ReadLCR();
    registers->WriteLCR(on ? static_cast<BYTE>(lcr | LCR_BREAK) : static_cast<BYTE>(lcr & ~LCR_BREAK));
    LeaveCriticalSection(&configLock);
    return TRUE;
}
