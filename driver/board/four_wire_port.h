// The second board port (device array index 129): four configured pins; DTR is not wired.
#pragma once

#include "driver/board/board_uart_port.h"

class FourWirePort : public BoardUartPort {
public:
    FourWirePort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);
    ~FourWirePort() override;              // 0

    BOOL Init() override;                  // 1
    BOOL SetDtr(BOOL on) override;         // 32
};

BOOL InitFourWireLines();
