// Transmit path: FIFO enable, the transmit handler, single characters and the THR-empty interrupt.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

namespace {

constexpr DWORD kTxFifoDepth = 16;
// Bits of the longest frame (start, 8 data, parity, 2 stop): a character time at the given rate.
constexpr DWORD kMaxFrameBits = 12;
// A transmitter that works empties a full FIFO of the deepest UART (64) in this many character
// times; past that it is not going to empty (closed, unit off, power removed).
constexpr DWORD kTxDrainCharacters = 80;
constexpr DWORD kTxDrainMarginMs = 100;

DWORD CharacterTimeMs(DWORD baudRate) {
    if (baudRate == 0) {
        baudRate = 9600;
    }
    const DWORD ms = (kMaxFrameBits * 1000 + baudRate - 1) / baudRate;
    return ms == 0 ? 1 : ms;
}

}  // namespace

BOOL Uart16550Port::EnableTransmitter(BOOL enable) {
    if (enable) {
        EnterCriticalSection(&configLock);
        registers->WriteFCR(static_cast<BYTE>(registers->GetFCR() | FCR_FIFO_ENABLE | FCR_TX_RESET));
        InterlockedExchange(&txFifoEnabled, TRUE);
        txFlowHeld = FALSE;
        LeaveCriticalSection(&configLock);
    }
    return TRUE;
}

BOOL Uart16550Port::EnableTxInterrupt(BOOL enable) {
    EnterCriticalSection(&configLock);
    const BYTE ier = registers->ReadIER();
    registers->WriteIER(enable ? static_cast<BYTE>(ier | IER_THRE) : static_cast<BYTE>(ier & ~IER_THRE));
    LeaveCriticalSection(&configLock);
    return TRUE;
}

DWORD Uart16550Port::ClearTxFifo() {
    EnterCriticalSection(&configLock);
    registers->WriteFCR(static_cast<BYTE>(registers->GetFCR() | FCR_FIFO_ENABLE | FCR_TX_RESET));
    LeaveCriticalSection(&configLock);
    return 0;
}

DWORD Uart16550Port::GetTxFifoRoom() {
    if ((CheckLineStatus() & LSR_THRE) == 0) {
        return 0;
    }
    return ReadLongAtomic(&txFifoEnabled) ? kTxFifoDepth : 1;
}

DWORD Uart16550Port::TxIntrHandler(const BYTE* data, DWORD* count) {
    if (count == nullptr) {
        return 0;
    }
    EnterCriticalSection(&configLock);
    if (*count == 0 || data == nullptr) {
        *count = 0;
        EnableTxInterrupt(FALSE);
        LeaveCriticalSection(&configLock);
        return 0;
    }
    EventModify(txEvent, EVENT_PULSE);  // wakes a waiting TransmitCommChar

    DWORD remaining = *count;
    *count = 0;
    if ((dcb.fOutxCtsFlow && IsCtsLow()) || (dcb.fOutxDsrFlow && IsDsrLow())) {
        // Held by output flow control: the modem-status change that releases it restarts us.
        txFlowHeld = TRUE;
        EnableTxInterrupt(FALSE);
        LeaveCriticalSection(&configLock);
        return 0;
    }
    txFlowHeld = FALSE;

    const DWORD room = GetTxFifoRoom();
    DWORD sent = 0;
    while (sent < room && remaining > 0) {
        registers->WriteTHR(data[sent]);
        ++sent;
        --remaining;
    }
    *count = sent;
    EnableTxInterrupt(TRUE);
    LeaveCriticalSection(&configLock);
    return 0;
}

BOOL Uart16550Port::TransmitCommChar(BYTE byte) {
    // The THR-empty pulse may never come (this can run on the interrupt thread itself, which is
    // the one that would deliver it), so the transmitter is re-checked every character time, and
    // a transmitter that does not empty within a FIFO's drain time is given up on.
    EnterCriticalSection(&configLock);
    const DWORD characterMs = CharacterTimeMs(dcb.BaudRate);
    LeaveCriticalSection(&configLock);
    const DWORD limitMs = kTxDrainMarginMs + kTxDrainCharacters * characterMs;
    const DWORD start = GetTickCount();

    for (;;) {
        EnterCriticalSection(&configLock);
        const BYTE lsr = CheckLineStatus();
        if ((lsr & LSR_THRE) != 0) {
            registers->WriteTHR(byte);
            LeaveCriticalSection(&configLock);
            return TRUE;
        }
        EnableTxInterrupt(TRUE);
        LeaveCriticalSection(&configLock);
        if (GetTickCount() - start >= limitMs) {
            return FALSE;
        }
        WaitForSingleObject(txEvent, characterMs);
    }
}
