// The RS-232 connector port (device array index 128): drives the transceiver enable and the
// ring-indicator link line, keeps the UART running while closed, and raises the RS-232-detected
// notification when a cable asserts DSR on the closed port.
#pragma once

#include "driver/board/board_uart_port.h"

class Rs232Port : public BoardUartPort {
public:
    Rs232Port(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);
    ~Rs232Port() override;                 // 0

    BOOL Init() override;                  // 1
    BOOL PostInit() override;              // 2
    BOOL Open() override;                  // 3
    BOOL Close() override;                 // 4
    DWORD GetModemStatus() override;       // 31
    BOOL SetDtr(BOOL on) override;         // 32

    // Unit and receive time-out bits on, so that modem changes of the closed port are seen.
    void EnableUnitWhileClosed();
};

// "LinkRI" values.
inline constexpr DWORD kLinkRiFollowsDtr = 1;
inline constexpr DWORD kLinkRiWhileOpen = 2;

// Pins, ring-indicator link line low and output, transceiver as "TransAlwaysOn" says and output.
BOOL InitRs232Lines(BoardUartPort* port);
// TRUE when the desktop connection is set to USB, or when the setting cannot be read.
BOOL IsUsbSyncConnection();
