// Modem lines: the modem-status interrupt, status sampling and DTR/RTS.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

BOOL Uart16550Port::EnableModemInterrupt(BOOL enable) {
    EnterCriticalSection(&configLock);
    if (enable) {
        registers->WriteMCR(MCR_OUT2);  // as a whole: DTR and RTS stay off until set
        registers->WriteIER(static_cast<BYTE>(registers->ReadIER() | IER_MS));
        registers->ReadMSR();  // clears stale delta bits
    } else {
        registers->WriteMCR(0x00);
        registers->WriteIER(static_cast<BYTE>(registers->ReadIER() & ~IER_MS));
    }
    LeaveCriticalSection(&configLock);
    return TRUE;
}

DWORD Uart16550Port::ModemIntrHandler() {
    GetModemStatus();
    return 0;
}

DWORD Uart16550Port::GetModemStatus() {
    DWORD events = 0;
    return SampleModemStatus(&events);
}

DWORD Uart16550Port::SampleModemStatus(DWORD* events) {
    EnterCriticalSection(&configLock);
    const BYTE msr = registers->ReadMSR();
    if (txFlowHeld) {
        // Output flow control switched the THR-empty interrupt off; once the lines allow it,
        // switching it on again raises it at once on an empty transmitter and the pump resumes.
        const bool ctsOk = !dcb.fOutxCtsFlow || (msr & MSR_CTS) != 0;
        const bool dsrOk = !dcb.fOutxDsrFlow || (msr & MSR_DSR) != 0;
        if (ctsOk && dsrOk) {
            txFlowHeld = FALSE;
            EnableTxInterrupt(TRUE);
        }
    }
    LeaveCriticalSection(&configLock);

    *events = 0;
    if (msr & MSR_DCTS) {
        *events |= EV_CTS;
    }
    if (msr & MSR_DDSR) {
        *events |= EV_DSR;
    }
    if (msr & MSR_TERI) {
        *events |= EV_RING;
    }
    if (msr & MSR_DDCD) {
        *events |= EV_RLSD;
    }
    const DWORD status = msr & MSR_LINES_MASK;  // bit for bit the MS_*_ON values
    if (*events != 0) {
        ReportCommEvents(*events, status);
    }
    return status;
}

BOOL Uart16550Port::SetDtr(BOOL on) {
    EnterCriticalSection(&configLock);
    const BYTE mcr = registers->ReadMCR();
    registers->WriteMCR(on ? static_cast<BYTE>(mcr | MCR_DTR) : static_cast<BYTE>(mcr & ~MCR_DTR));
    LeaveCriticalSection(&configLock);
    return TRUE;
}

BOOL Uart16550Port::SetRts(BOOL on) {
    EnterCriticalSection(&configLock);
    const BYTE mcr = registers->ReadMCR();
    registers->WriteMCR(on ? static_cast<BYTE>(mcr | MCR_RTS) : static_cast<BYTE>(mcr & ~MCR_RTS));
    LeaveCriticalSection(&configLock);
    return TRUE;
}
