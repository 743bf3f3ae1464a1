/*
 * Extends the 16550 register file with three 32-bit registers reached through a second copy of the
 * window base. Construction touches no hardware, and the object does not own the window, which
 * must stay mapped as long as it is used.
 */
#include "driver/board/board_uart_registers.h"

BoardUartRegisters::BoardUartRegisters(DWORD_PTR windowBase, DWORD stride)
    : UartRegisters(windowBase, stride), extraRegisterBase(windowBase) {}

BoardUartRegisters::~BoardUartRegisters() = default;

BOOL BoardUartRegisters::IsValid() { return extraRegisterBase != 0 ? TRUE : FALSE; }

volatile ULONG* BoardUartRegisters::ExtraRegister(DWORD offset) const {
    // The offset is in bytes and is added to the integer base, so the stride plays no part here.
    return reinterpret_cast<volatile ULONG*>(extraRegisterBase + offset);
}

void BoardUartRegisters::WriteExtraControl20(DWORD value) {
    WRITE_REGISTER_ULONG(ExtraRegister(kExtraControl20Offset), value);
}

BYTE BoardUartRegisters::ReadExtraControl20() {
    return static_cast<BYTE>(READ_REGISTER_ULONG(ExtraRegister(kExtraControl20Offset)) & 0xFF);
}

// Returns the low byte of the 32-bit count register; higher bits are dropped.
BYTE BoardUartRegisters::ReadRxFifoCount() {
    return static_cast<BYTE>(READ_REGISTER_ULONG(ExtraRegister(kRxFifoCountOffset)) & 0xFF);
}

BYTE BoardUartRegisters::ReadExtraControl28() {
    return static_cast<BYTE>(READ_REGISTER_ULONG(ExtraRegister(kExtraControl28Offset)) & 0xFF);
}

void BoardUartRegisters::WriteExtraControl28(DWORD value) {
    WRITE_REGISTER_ULONG(ExtraRegister(kExtraControl28Offset), value);
}
