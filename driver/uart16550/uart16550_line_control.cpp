// The line the port drives and watches: divisor, word length, parity and stop bits, the break
// condition, and the modem lines (the modem-status interrupt, status sampling and DTR/RTS).
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

namespace {

// LCR parity field for NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY.
constexpr BYTE kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};

}  // namespace

BOOL Uart16550Port::SetBaudRate(DWORD baudRate, BOOL infrared) {
    (void)infrared;
    DWORD divisor = 0;
    if (!LookupDivisor(baudRate, &divisor)) {
        return FALSE;
    }
    EnterCriticalSection(&configLock);
    // The interrupt is masked only around the latch sequence, while DLAB hides RBR/THR and IER.
    if (sysIntr != SYSINTR_UNDEFINED) {
        InterruptMask(sysIntr, TRUE);
    }
    registers->WriteDivisor(divisor & 0xFFFF);
    if (sysIntr != SYSINTR_UNDEFINED) {
        InterruptMask(sysIntr, FALSE);
    }
    LeaveCriticalSection(&configLock);
    return TRUE;
}

BOOL Uart16550Port::SetByteSize(DWORD dataBits) {
    if (dataBits < 5 || dataBits > 8) {
        return FALSE;
    }
    EnterCriticalSection(&configLock);
    const BYTE lcr = registers->ReadLCR();
    registers->WriteLCR(static_cast<BYTE>((lcr & ~LCR_WORD_LENGTH_MASK) | (dataBits - 5)));
    LeaveCriticalSection(&configLock);
    return TRUE;
}

BOOL Uart16550Port::SetParity(DWORD parity) {
    if (parity >= sizeof(kParityBits)) {
        return FALSE;
    }
    // Re-entrant: SetDcb already holds it; Open's defaults do not.
    EnterCriticalSection(&configLock);
    const BYTE lcr = registers->ReadLCR();
    registers->WriteLCR(static_cast<BYTE>((lcr & ~LCR_PARITY_MASK) | kParityBits[parity]));
    LeaveCriticalSection(&configLock);
    return TRUE;
}

BOOL Uart16550Port::SetStopBits(DWORD stopBits) {
    if (stopBits != ONESTOPBIT && stopBits != ONE5STOPBITS && stopBits != TWOSTOPBITS) {
        return FALSE;
    }
    EnterCriticalSection(&configLock);
    const BYTE lcr = registers->ReadLCR();
    registers->WriteLCR(stopBits == ONESTOPBIT ? static_cast<BYTE>(lcr & ~LCR_STOP_BITS)
                                               : static_cast<BYTE>(lcr | LCR_STOP_BITS));
    LeaveCriticalSection(&configLock);
    return TRUE;
}

BOOL Uart16550Port::SetBreak(BOOL on) {
    EnterCriticalSection(&configLock);
    const BYTE lcr = registers->ReadLCR();
    registers->WriteLCR(on ? static_cast<BYTE>(lcr | LCR_BREAK) : static_cast<BYTE>(lcr & ~LCR_BREAK));
    LeaveCriticalSection(&configLock);
    return TRUE;
}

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
