// Register file of the handheld's own UARTs: the 16550 registers through their low byte, 4 bytes
// apart, and three further 32-bit registers after them.
#pragma once

#include "driver/uart16550/uart_registers.h"

inline constexpr DWORD kBoardUartStride = 4;
inline constexpr DWORD kExtraControl20Offset = 0x20;
inline constexpr DWORD kRxFifoCountOffset = 0x24;
inline constexpr DWORD kExtraControl28Offset = 0x28;

class BoardUartRegisters : public UartRegisters {
public:
    BoardUartRegisters(DWORD_PTR windowBase, DWORD stride);
    ~BoardUartRegisters() override;

    BOOL IsValid() override;  // 1

    // Appended after the register file's own operations (22-26).
    virtual void WriteExtraControl20(DWORD value);
    virtual BYTE ReadExtraControl20();
    virtual BYTE ReadRxFifoCount();
    virtual BYTE ReadExtraControl28();
    virtual void WriteExtraControl28(DWORD value);

    DWORD_PTR extraRegisterBase;

private:
    volatile ULONG* ExtraRegister(DWORD offset) const;
};
