// Transmit path: FIFO enable, the transmit handler, single characters and the THR-empty interrupt.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

namespace {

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

bool SequenceReached(DWORD reached, DWORD sequence) { return static_cast<LONG>(reached - sequence) >= 0; }

}  // namespace

BOOL Uart16550Port::EnableTransmitter(BOOL enable) {
    if (enable) {
        EnterCriticalSection(&configLock);
        registers->WriteFCR(static_cast<BYTE>(registers->GetFCR() | FCR_FIFO_ENABLE | FCR_TX_RESET));
        InterlockedExchange(&txFifoEnabled, TRUE);
        txFlowHeld = FALSE;
        // A new session starts with nothing queued ahead of its data.
        immediateCount = 0;
        immediateWrittenSeq = immediateQueuedSeq;
        immediateLeftSeq = immediateQueuedSeq;
        LeaveCriticalSection(&configLock);
    }
    return TRUE;
}

BOOL Uart16550Port::EnableTxInterrupt(BOOL enable) {
    EnterCriticalSection(&configLock);
    const BYTE ier = registers->ReadIER();
    registers->WriteIER(enable ? static_cast<BYTE>(ier | IER_THRE) : static_cast<BYTE>(ier & ~IER_THRE));
    txInterruptOn = enable ? TRUE : FALSE;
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
    const BYTE lsr = CheckLineStatus();
    if ((lsr & (LSR_TEMT | LSR_THRE)) == 0) {
        return 0;
    }
    // Without the FIFO only the holding register takes a byte.
    if (!ReadLongAtomic(&txFifoEnabled)) {
        return 1;
    }
    return (lsr & LSR_TEMT) != 0 ? variant.txRoomWhenEmpty : variant.txRoomWhenHoldingEmpty;
}

BOOL Uart16550Port::TransmitterCanSend() {
    // The divisor last programmed; 0 stops the baud generator and nothing ever leaves THR.
    return registers != nullptr && registers->divisor != 0 ? TRUE : FALSE;
}

BOOL Uart16550Port::ServiceImmediateChars(BYTE lsr) {
    for (;;) {
        const bool thre = (lsr & LSR_THRE) != 0;
        if (immediateLeftSeq != immediateWrittenSeq) {
            if (!thre) {
                break;
            }
            immediateLeftSeq = immediateWrittenSeq;
            EventModify(txEvent, EVENT_SET);  // wakes a caller waiting for its character
        }
        if (immediateCount == 0) {
            return FALSE;
        }
        if (!thre) {
            break;
        }
        registers->WriteTHR(immediateQueue[0].character);
        immediateWrittenSeq = immediateQueue[0].sequence;
        --immediateCount;
        for (DWORD i = 0; i < immediateCount; ++i) {
            immediateQueue[i] = immediateQueue[i + 1];
        }
        lsr = CheckLineStatus();
    }
    EnableTxInterrupt(TRUE);
    return TRUE;
}

DWORD Uart16550Port::TxIntrHandler(const BYTE* data, DWORD* count) {
    if (count == nullptr) {
        return 0;
    }
    EnterCriticalSection(&configLock);
    // A character sent ahead of data goes first, whatever holds the data back (XOFF, CTS, DSR):
    // a flow-control character must pass a held transmitter.
    if ((immediateCount != 0 || immediateLeftSeq != immediateWrittenSeq) &&
        ServiceImmediateChars(CheckLineStatus())) {
        *count = 0;
        LeaveCriticalSection(&configLock);
        return 0;
    }
    if (*count == 0 || data == nullptr) {
        *count = 0;
        EnableTxInterrupt(FALSE);
        LeaveCriticalSection(&configLock);
        return 0;
    }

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
    if (registers == nullptr) {
        return FALSE;
    }
    // On the thread that runs the port manager's handler for this port (the XOFF of input flow
    // control comes from there) nothing may wait, least of all for this thread's own next
    // transmit step: the character is written at once when THRE allows, or left first in line.
    const bool dispatching = ReadDwordAtomic(&dispatchThread) == GetCurrentThreadId();
    if (!dispatching) {
        EnterCriticalSection(&immediateLock);
    }
    EnterCriticalSection(&configLock);
    if (!TransmitterCanSend() || immediateCount == kImmediateSlots) {
        LeaveCriticalSection(&configLock);
        if (!dispatching) {
            LeaveCriticalSection(&immediateLock);
        }
        return FALSE;
    }
    const DWORD sequence = ++immediateQueuedSeq;
    immediateQueue[immediateCount++] = ImmediateChar{byte, sequence};
    ServiceImmediateChars(CheckLineStatus());
    if (dispatching) {
        LeaveCriticalSection(&configLock);
        return TRUE;
    }

    // Wait for the character to leave THR. The transmit handler writes it at the next THR-empty
    // interrupt and wakes us; the transmitter is also checked here every character time, so a
    // lost interrupt costs no more than that. A transmitter that cannot send at all fails at once;
    // one that does not empty within a full FIFO's drain time is given up on.
    const DWORD characterMs = CharacterTimeMs(dcb.BaudRate);
    LeaveCriticalSection(&configLock);
    const DWORD limitMs = kTxDrainMarginMs + kTxDrainCharacters * characterMs;
    const DWORD start = GetTickCount();
    BOOL sent = FALSE;
    for (;;) {
        EnterCriticalSection(&configLock);
        if (!SequenceReached(immediateLeftSeq, sequence) && TransmitterCanSend()) {
            ServiceImmediateChars(CheckLineStatus());
        }
        if (SequenceReached(immediateLeftSeq, sequence)) {
            sent = TRUE;
            break;
        }
        if (!TransmitterCanSend() || GetTickCount() - start >= limitMs) {
            break;
        }
        LeaveCriticalSection(&configLock);
        if (WaitForSingleObject(txEvent, characterMs) == WAIT_FAILED) {
            // A wait that fails fails again: give up now instead of spinning to the limit.
            EnterCriticalSection(&configLock);
            sent = SequenceReached(immediateLeftSeq, sequence) ? TRUE : FALSE;
            break;
        }
    }
    if (!sent) {
        // Not sent: a character still queued is withdrawn, so it never goes out later.
        for (DWORD i = 0; i < immediateCount; ++i) {
            if (immediateQueue[i].sequence == sequence) {
                --immediateCount;
                for (DWORD j = i; j < immediateCount; ++j) {
                    immediateQueue[j] = immediateQueue[j + 1];
                }
                break;
            }
        }
    }
    LeaveCriticalSection(&configLock);
    LeaveCriticalSection(&immediateLock);
    return sent;
}
