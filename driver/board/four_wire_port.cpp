#include "driver/board/four_wire_port.h"

#include "driver/board/board_gpio.h"
#include "driver/port_manager/port_device.h"
#include "driver/uart16550/uart_registers.h"

BOOL InitFourWireLines() {
    board::PinConfigBlock pins;
    pins.WriteAll(board::kFourWirePins);
    return TRUE;
}

FourWirePort::FourWirePort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject)
    : BoardUartPort(activeKeyPath, portDevice, hardwareObject) {}

FourWirePort::~FourWirePort() {
    Shutdown();
    DropLines();  // while the unit still has its clock
    board::SetClockEnableBit(ClockEnableRegister(), board::kClockBitFourWire, 0);
}

BOOL FourWirePort::Init() {
    if (!BoardUartPort::Init()) return FALSE;
    if (settingsDevice == nullptr || settingsDevice->enabled == 0) return FALSE;
    InitFourWireLines();
    board::SetClockEnableBit(ClockEnableRegister(), board::kClockBitFourWire, 1);
    return TRUE;
}

// DTR is not wired on this port: accepted and ignored.
BOOL FourWirePort::SetDtr(BOOL /*on*/) { return TRUE; }
