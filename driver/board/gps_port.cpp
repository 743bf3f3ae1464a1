#include "driver/board/gps_port.h"

#include "driver/board/board_gpio.h"
#include "driver/port_manager/port_device.h"
#include "driver/uart16550/uart_registers.h"

// Opening, closing and receiver power. Initialisation is in gps_configuration.cpp, the receiver
// probe in gps_detection.cpp.

void SetGpsModulePower(BoardUartPort* port, BOOL on) {
    board::PinConfigBlock pins;
    if (on) {
        pins.Write(board::kGpsPowerPin, board::kGpsPowerPinOn);
        // GPIO 106 is active low: clearing it powers the receiver, setting it cuts the power.
        board::WriteWindow(port->gpioWindow, board::kGpioOutputClear96, board::kGpio106GpsPower);
    } else {
        pins.Write(board::kGpsPowerPin, board::kGpsPowerPinOff);
        board::WriteWindow(port->gpioWindow, board::kGpioOutputClear96, board::kGpio107GpsAux);
        board::WriteWindow(port->gpioWindow, board::kGpioOutputSet96, board::kGpio106GpsPower);
    }
}

BOOL InitGpsLines(BoardUartPort* port) {
    board::PinConfigBlock pins;
    // The off level is written before the direction bits below, so GPIO 106 does not power the
    // receiver when it becomes an output.
    SetGpsModulePower(port, FALSE);
    pins.WriteAll(board::kGpsPins);
    board::WriteWindow(port->gpioWindow, board::kGpioDirOutput96, board::kGpio107GpsAux);
    board::WriteWindow(port->gpioWindow, board::kGpioDirOutput96, board::kGpio106GpsPower);
    board::WriteWindow(port->gpioWindow, board::kGpioDirInput96, board::kGpio105GpsPulse);
    return TRUE;
}

GpsPort::GpsPort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject)
    : BoardUartPort(activeKeyPath, portDevice, hardwareObject), pulseThread(nullptr) {}

GpsPort::~GpsPort() {
    // The timing-pulse thread shares nothing with the port and keeps running.
    Shutdown();
    DropLines();  // while the unit still has its clock
    board::SetClockEnableBit(ClockEnableRegister(), board::kClockBitGps, 0);
}

BOOL GpsPort::Open() {
    const BOOL result = BoardUartPort::Open();
    if (result == TRUE) SetGpsModulePower(this, TRUE);
    return result;
}

BOOL GpsPort::Close() {
    const BOOL result = BoardUartPort::Close();
    // A Close that does not return TRUE leaves the receiver powered.
    if (result == TRUE) SetGpsModulePower(this, FALSE);
    return result;
}

// DTR is not wired to the receiver: accepted and ignored.
BOOL GpsPort::SetDtr(BOOL /*on*/) { return TRUE; }
