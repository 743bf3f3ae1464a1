// Line settings: divisor, word length, parity and stop bits.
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
