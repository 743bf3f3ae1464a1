// The handheld's own UARTs: 16550-compatible with 32-bit registers, a 64-byte FIFO, a 14.7456 MHz
// clock whose divisors come from the device record, a unit-enable bit in IER, and the processor's
// GPIO controller and clock unit mapped beside the UART for the board classes derived from here.
#pragma once

#include "driver/uart16550/uart16550_port.h"
#include "driver/board/board_uart_registers.h"

struct PortDevice;

namespace board {

inline constexpr BYTE kIerUnitEnable = 0x40;        // without it the UART neither sends nor receives
inline constexpr BYTE kIerRxTimeout = 0x10;         // switched together with the unit bit
inline constexpr BYTE kIerOpenBits = kIerUnitEnable | kIerRxTimeout;
inline constexpr BYTE kLsrTransmitterEmpty = 0x40;
inline constexpr BYTE kLcrDivisorLatch = 0x80;
inline constexpr BYTE kLcrEightBits = 0x03;
inline constexpr BYTE kFcrFifoOnTrigger32 = 0xC1;

inline constexpr DWORD kInitDivisor = 8;          // 115200 baud on the 14.7456 MHz clock
inline constexpr DWORD kBoardDefaultWaterMarker = 32;
inline constexpr DWORD kBoardDefaultRegStride = 4;
inline constexpr DWORD kStandardRegisterCount = 16;  // window must hold 16 registers of RegStride
inline constexpr DWORD kCloseDrainTries = 1000;

// A 64-byte transmit FIFO that LSR reports half empty (THRE) and empty (TEMT), and a 64-byte
// receive FIFO with triggers up to 32.
inline constexpr UartVariant kBoardUartVariant{64, 32, {{0x00, 1}, {0x40, 8}, {0x80, 16}, {0xC0, 32}}};

}  // namespace board

class BoardUartPort : public Uart16550Port {
public:
    BoardUartPort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);
    ~BoardUartPort() override;                                  // 0

    BOOL Init() override;                                       // 1
    BOOL Open() override;                                       // 3
    BOOL Close() override;                                      // 4
    void SaveHardwareState() override;                          // 10
    BOOL SetDcb(const DCB* dcb) override;                       // 43
    BOOL LookupDivisor(DWORD baudRate, DWORD* divisor) override;  // 45
    BOOL MapRegisters() override;                               // 50
    BOOL CreateRegisters() override;                            // 51
    BOOL TransmitterCanSend() override;                         // after 54: also the unit bit

    // The clock-enable word of the clock unit, or null when it was never mapped.
    volatile ULONG* ClockEnableRegister() const;
    BoardUartRegisters* BoardRegisters() const;
    // Teardown: lowers DTR, RTS and OUT2 and switches the modem interrupt off, once. The board
    // classes call it before they switch the unit's clock off.
    void DropLines();

    volatile ULONG* uartWindow;
    volatile ULONG* gpioWindow;
    volatile ULONG* clockWindow;
    PortDevice* settingsDevice;

private:
    DWORD uartWindowLength;  // length mapped, for the release
    BOOL linesDropped;
};
