#include "driver/board/rs232_port.h"

#include "driver/board/board_gpio.h"
#include "driver/port_manager/port_device.h"
#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

namespace {

constexpr DWORD kCnctBufferBytes = 256;
// The read is limited to 64 units of a zeroed 128-unit buffer, so the text is always terminated. A
// longer value makes the query fail, which counts as USB.
constexpr DWORD kCnctReadBytes = 128;
constexpr WCHAR kUsb[] = u"USB";
constexpr WCHAR kUsbDefault[] = u"`USB Default";

// The count includes the terminator, so this is a match of the whole string: for "USB" four units
// are compared, and "USB2" fails at index 3.
bool StartsWith(const WCHAR* buffer, const WCHAR* text, DWORD unitsWithTerminator) {
    for (DWORD i = 0; i < unitsWithTerminator; ++i) {
        if (buffer[i] != text[i]) return false;
    }
    return true;
}

void SetLinkRi(BoardUartPort* port, bool high) {
    // Set and clear are separate registers, so one write moves this pin without reading or
    // disturbing its neighbours.
    board::WriteWindow(port->gpioWindow, high ? board::kGpioOutputSet96 : board::kGpioOutputClear96,
                       board::kGpio126LinkRi);
}

void SetTransceiver(BoardUartPort* port, bool on) {
    board::WriteWindow(port->gpioWindow, on ? board::kGpioOutputSet64 : board::kGpioOutputClear64,
                       board::kGpio84TransceiverEnable);
}

}  // namespace

BOOL InitRs232Lines(BoardUartPort* port) {
    {
        board::PinConfigBlock pins;
        pins.WriteAll(board::kRs232Pins);
    }
    // Each level is written before its pin becomes an output, so the line starts at the wanted
    // level.
    SetLinkRi(port, false);
    board::WriteWindow(port->gpioWindow, board::kGpioDirOutput96, board::kGpio126LinkRi);
    SetTransceiver(port, port->settingsDevice->transAlwaysOn != 0);
    board::WriteWindow(port->gpioWindow, board::kGpioDirOutput64, board::kGpio84TransceiverEnable);
    return TRUE;
}

BOOL IsUsbSyncConnection() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"\\ControlPanel\\Comm", 0, 0, &key) != static_cast<LONG>(ERROR_SUCCESS) ||
        key == nullptr) {
        return TRUE;
    }
    WCHAR buffer[kCnctBufferBytes / sizeof(WCHAR)] = {};
    DWORD type = 0;
    DWORD size = kCnctReadBytes;
    if (RegQueryValueExW(key, u"Cnct", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
        static_cast<LONG>(ERROR_SUCCESS)) {
        RegCloseKey(key);
        return TRUE;
    }
    const BOOL usb = StartsWith(buffer, kUsb, sizeof(kUsb) / sizeof(WCHAR)) ||
                             StartsWith(buffer, kUsbDefault, sizeof(kUsbDefault) / sizeof(WCHAR))
                         ? TRUE
                         : FALSE;
    RegCloseKey(key);
    return usb;
}

Rs232Port::Rs232Port(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject)
    : BoardUartPort(activeKeyPath, portDevice, hardwareObject) {}

Rs232Port::~Rs232Port() {
    Shutdown();
    DropLines();  // while the unit still has its clock
    board::SetClockEnableBit(ClockEnableRegister(), board::kClockBitRs232, 0);
}

BOOL Rs232Port::Init() {
    if (!BoardUartPort::Init()) return FALSE;
    // A disabled port fails here, and the factory then destroys it.
    if (settingsDevice == nullptr || settingsDevice->enabled == 0) return FALSE;
    InitRs232Lines(this);
    board::SetClockEnableBit(ClockEnableRegister(), board::kClockBitRs232, 1);
    return TRUE;
}

BOOL Rs232Port::PostInit() {
    const BOOL result = BoardUartPort::PostInit();
    // The unit runs from here on, so a cable plugged into the closed port is seen.
    EnableUnitWhileClosed();
    return result;
}

BOOL Rs232Port::Open() {
    const BOOL result = BoardUartPort::Open();
    if (result == TRUE) {
        if (settingsDevice->linkRi == kLinkRiWhileOpen) SetLinkRi(this, true);
        if (settingsDevice->transAlwaysOn == 0) SetTransceiver(this, true);
    }
    return result;
}

BOOL Rs232Port::Close() {
    const BOOL result = BoardUartPort::Close();
    if (result == TRUE) {
        if (settingsDevice->linkRi == kLinkRiWhileOpen) SetLinkRi(this, false);
        if (settingsDevice->transAlwaysOn == 0) SetTransceiver(this, false);
        // The board close switched the unit off; the closed port keeps watching for a cable.
        EnableUnitWhileClosed();
    }
    return result;
}

void Rs232Port::EnableUnitWhileClosed() {
    EnterCriticalSection(&configLock);
    if (registers != nullptr) registers->WriteIER(static_cast<BYTE>(registers->ReadIER() | board::kIerOpenBits));
    LeaveCriticalSection(&configLock);
}

// EV_DSR reports a change and MS_DSR_ON the present level, so together they mean DSR has just
// risen; a falling DSR raises nothing. The registry lookup comes last and is made only for a rise
// on the closed port.
DWORD Rs232Port::GetModemStatus() {
    DWORD events = 0;
    const DWORD status = SampleModemStatus(&events);

    // A cable that raises DSR on the closed port, unless the desktop connection runs over USB.
    if (ReadLongAtomic(&isOpen) == 0 && (events & EV_DSR) != 0 && (status & MS_DSR_ON) != 0 &&
        !IsUsbSyncConnection()) {
        CeEventHasOccurred(NOTIFICATION_EVENT_RS232_DETECTED, nullptr);
    }
    return status;
}

BOOL Rs232Port::SetDtr(BOOL on) {
    const BOOL result = BoardUartPort::SetDtr(on);
    if (settingsDevice->linkRi == kLinkRiFollowsDtr) SetLinkRi(this, on != FALSE);
    return result;
}
