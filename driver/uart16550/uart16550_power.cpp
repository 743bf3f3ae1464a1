// Power hooks: the register copies kept across a power cycle. They run on the power path while
// the interrupt thread is live, so they hold configLock (the lock of every IER, LCR and THR access
// of the interrupt path) and keep the port's interrupt masked across the register sequence.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

void Uart16550Port::MaskPortInterrupt(BOOL mask) {
    if (sysIntr != SYSINTR_UNDEFINED) {
        InterruptMask(sysIntr, mask);
    }
}

void Uart16550Port::SaveHardwareState() {
    if (registers == nullptr) {
        return;
    }
    EnterCriticalSection(&configLock);
    registers->SaveState();
    LeaveCriticalSection(&configLock);
}

void Uart16550Port::RestoreHardwareState() {
    if (registers == nullptr) {
        return;
    }
    EnterCriticalSection(&configLock);
    MaskPortInterrupt(TRUE);
    // The THR-empty enable is whatever the transmit path asked for last, not what it was when the
    // state was saved: a write that started or ended meanwhile is neither stranded nor woken.
    registers->savedIer = static_cast<BYTE>((registers->savedIer & ~IER_THRE) | (txInterruptOn ? IER_THRE : 0));
    registers->RestoreState();
    MaskPortInterrupt(FALSE);
    LeaveCriticalSection(&configLock);
}
