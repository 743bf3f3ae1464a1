// Register offsets and bit masks of the 16550 register set, as the driver uses them.
#pragma once

#include "driver/platform/types.h"

// Register offsets, in register units (multiplied by the stride for a byte offset).
inline constexpr DWORD UART_REG_RBR_THR = 0;  // DLL while LCR.DLAB is set
inline constexpr DWORD UART_REG_IER = 1;      // DLM while LCR.DLAB is set
inline constexpr DWORD UART_REG_IIR_FCR = 2;
inline constexpr DWORD UART_REG_LCR = 3;
inline constexpr DWORD UART_REG_MCR = 4;
inline constexpr DWORD UART_REG_LSR = 5;
inline constexpr DWORD UART_REG_MSR = 6;
inline constexpr DWORD UART_REG_SCR = 7;
inline constexpr DWORD UART_REGISTER_COUNT = 8;

// IER
inline constexpr BYTE IER_RDA = 0x01;   // received data available
inline constexpr BYTE IER_THRE = 0x02;  // transmit holding register empty
inline constexpr BYTE IER_RLS = 0x04;   // receiver line status
inline constexpr BYTE IER_MS = 0x08;    // modem status

// FCR (write-only)
inline constexpr BYTE FCR_FIFO_ENABLE = 0x01;
inline constexpr BYTE FCR_RX_RESET = 0x02;
inline constexpr BYTE FCR_TX_RESET = 0x04;
inline constexpr BYTE FCR_TRIGGER_MASK = 0xC0;

// IIR
inline constexpr BYTE IIR_NO_INTERRUPT = 0x01;
inline constexpr BYTE IIR_ID_MASK = 0x0F;
inline constexpr BYTE IIR_LINE_STATUS = 0x06;
inline constexpr BYTE IIR_RX_DATA = 0x04;
inline constexpr BYTE IIR_CHAR_TIMEOUT = 0x0C;
inline constexpr BYTE IIR_RX_0E = 0x0E;
inline constexpr BYTE IIR_THRE = 0x02;
inline constexpr BYTE IIR_MODEM_STATUS = 0x00;

// LCR
inline constexpr BYTE LCR_WORD_LENGTH_MASK = 0x03;
inline constexpr BYTE LCR_STOP_BITS = 0x04;
inline constexpr BYTE LCR_PARITY_MASK = 0x38;
inline constexpr BYTE LCR_PARITY_ENABLE = 0x08;
inline constexpr BYTE LCR_PARITY_EVEN = 0x10;
inline constexpr BYTE LCR_PARITY_STICK = 0x20;
inline constexpr BYTE LCR_BREAK = 0x40;
inline constexpr BYTE LCR_DLAB = 0x80;
inline constexpr BYTE LCR_8N1 = 0x03;

// MCR
inline constexpr BYTE MCR_DTR = 0x01;
inline constexpr BYTE MCR_RTS = 0x02;
inline constexpr BYTE MCR_OUT2 = 0x08;

// LSR
inline constexpr BYTE LSR_DR = 0x01;    // data ready
inline constexpr BYTE LSR_OE = 0x02;    // overrun
inline constexpr BYTE LSR_PE = 0x04;    // parity error
inline constexpr BYTE LSR_FE = 0x08;    // framing error
inline constexpr BYTE LSR_BI = 0x10;    // break
inline constexpr BYTE LSR_THRE = 0x20;  // transmit holding register empty
inline constexpr BYTE LSR_TEMT = 0x40;  // transmitter empty

// MSR
inline constexpr BYTE MSR_DCTS = 0x01;
inline constexpr BYTE MSR_DDSR = 0x02;
inline constexpr BYTE MSR_TERI = 0x04;
inline constexpr BYTE MSR_DDCD = 0x08;
inline constexpr BYTE MSR_CTS = 0x10;
inline constexpr BYTE MSR_DSR = 0x20;
inline constexpr BYTE MSR_RI = 0x40;
inline constexpr BYTE MSR_DCD = 0x80;
inline constexpr BYTE MSR_LINES_MASK = 0xF0;
