#include "driver/board/board_uart_port.h"

#include "driver/board/board_gpio.h"
#include "driver/hardware/registry_setting.h"
#include "driver/port_manager/port_device.h"
#include "driver/uart16550/uart_registers.h"

namespace {

constexpr DWORD kIsrInfoSize = sizeof(DDKISRINFO);
constexpr DWORD kWindowInfoSize = sizeof(DDKWINDOWINFO);
constexpr DWORD kLowestRequestableIrq = 1;
constexpr DWORD kHighestRequestableIrq = 254;

}  // namespace

BoardUartPort::BoardUartPort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject)
    : Uart16550Port(activeKeyPath, portDevice, hardwareObject, board::kBoardUartVariant),
      uartWindow(nullptr),
      gpioWindow(nullptr),
      clockWindow(nullptr),
      settingsDevice(portDevice),
      uartWindowLength(0),
      linesDropped(FALSE) {}

BoardUartPort::~BoardUartPort() {
    // The windows and the register object go first, so the interrupt service thread must be gone
    // before they do: stop every thread that can still enter the object (idempotent).
    Shutdown();
    // DTR, RTS and OUT2 drop before the registers go (the 16550 teardown finds none left).
    DropLines();
    board::UnmapPhysical(uartWindow, uartWindowLength);
    uartWindow = nullptr;
    board::UnmapPhysical(gpioWindow, board::kGpioLength);
    gpioWindow = nullptr;
    board::UnmapPhysical(clockWindow, board::kClockLength);
    clockWindow = nullptr;
    delete registers;
    registers = nullptr;
}

volatile ULONG* BoardUartPort::ClockEnableRegister() const {
    return clockWindow != nullptr ? clockWindow + board::kClockEnableOffset / sizeof(ULONG) : nullptr;
}

void BoardUartPort::DropLines() {
    if (registers != nullptr && !linesDropped) {
        DropModemLines();
        linesDropped = TRUE;
    }
}

BoardUartRegisters* BoardUartPort::BoardRegisters() const {
    // Only this class's CreateRegisters fills the field.
    return static_cast<BoardUartRegisters*>(registers);
}

BOOL BoardUartPort::Init() {
    DDKISRINFO isr = {};
    isr.cbSize = kIsrInfoSize;
    isr.dwIrq = IRQ_UNSPECIFIED;
    isr.dwSysintr = SYSINTR_UNDEFINED;
    const bool haveIsr = deviceKey != nullptr && DDKReg_GetIsrInfo(deviceKey, &isr) == ERROR_SUCCESS;
    if (haveIsr && isr.dwIrq >= kLowestRequestableIrq && isr.dwIrq <= kHighestRequestableIrq) {
        DWORD irq = isr.dwIrq;
        DWORD sysIntrNumber = SYSINTR_UNDEFINED;
        if (KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof(irq), &sysIntrNumber,
                            sizeof(sysIntrNumber), nullptr)) {
            RegSetValueExW(deviceKey, u"SysIntr", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sysIntrNumber),
                           sizeof(sysIntrNumber));
        }
    }

    const BOOL result = Uart16550Port::Init();
    if (result != TRUE) return result;

    DWORD marker = board::kBoardDefaultWaterMarker;
    if (!ReadDwordSetting(deviceKey, u"WaterMarker", &marker)) marker = board::kBoardDefaultWaterMarker;
    waterMarker = marker;

    BoardUartRegisters* regs = BoardRegisters();
    if (regs != nullptr) {
        // The port cannot be used yet, so no lock. The divisor goes through the byte registers:
        // the register object's remembered divisor stays as it was.
        regs->WriteFCR(0x00);
        regs->WriteExtraControl28(0);
        regs->WriteExtraControl20(0);
        regs->WriteLCR(static_cast<BYTE>(regs->ReadLCR() | board::kLcrDivisorLatch));
        regs->WriteTHR(static_cast<BYTE>(board::kInitDivisor & 0xFF));
        regs->WriteIER(static_cast<BYTE>((board::kInitDivisor >> 8) & 0xFF));
        regs->WriteLCR(static_cast<BYTE>(regs->ReadLCR() & ~board::kLcrDivisorLatch));
        regs->WriteLCR(static_cast<BYTE>(regs->ReadLCR() | board::kLcrEightBits));
        regs->WriteFCR(board::kFcrFifoOnTrigger32);
    }
    return result;
}

BOOL BoardUartPort::Open() {
    if (!Uart16550Port::Open()) return FALSE;
    EnterCriticalSection(&configLock);
    // ORs in 0x50 and keeps the interrupt enables already set. The lock matters because SetDcb
    // holds it too, and IER's offset means something else while a divisor is being loaded.
    if (registers != nullptr) registers->WriteIER(static_cast<BYTE>(registers->ReadIER() | board::kIerOpenBits));
    LeaveCriticalSection(&configLock);
    return TRUE;
}

BOOL BoardUartPort::Close() {
    // Let the transmitter drain before the line is switched off. LSR is read through the line
    // status check, so an error or break of a byte arriving meanwhile is still reported.
    if (registers != nullptr) {
        // The wait is bounded: after 1000 polls with a Sleep(1) between them, closing goes on even
        // if the transmitter never reports empty. It runs before configLock is taken, so other
        // users of the lock are not held up.
        for (DWORD tries = 0; tries < board::kCloseDrainTries; ++tries) {
            if ((CheckLineStatus() & board::kLsrTransmitterEmpty) != 0) break;
            Sleep(1);
        }
    }
    // If the base refuses to close, the unit-enable bits stay set and the port keeps working.
    if (!Uart16550Port::Close()) return FALSE;
    EnterCriticalSection(&configLock);
    if (registers != nullptr) {
        registers->WriteIER(static_cast<BYTE>(registers->ReadIER() & ~board::kIerOpenBits));
    }
    LeaveCriticalSection(&configLock);
    return TRUE;
}

void BoardUartPort::SaveHardwareState() {
    if (registers == nullptr) return;
    // The interrupt thread is live: configLock, as for every IER change of the interrupt path.
    EnterCriticalSection(&configLock);
    registers->SaveState();
    registers->WriteIER(static_cast<BYTE>(registers->ReadIER() & ~board::kIerUnitEnable));
    LeaveCriticalSection(&configLock);
}

BOOL BoardUartPort::SetDcb(const DCB* dcb) {
    EnterCriticalSection(&configLock);
    // A critical section may be re-entered by the thread that owns it, so the base can take
    // configLock again inside this call.
    const BOOL result = Uart16550Port::SetDcb(dcb);
    LeaveCriticalSection(&configLock);
    return result;
}

BOOL BoardUartPort::LookupDivisor(DWORD baudRate, DWORD* divisor) {
    if (settingsDevice == nullptr) return FALSE;
    for (DWORD i = 0; i < BAUD_DIVISOR_COUNT; ++i) {
        const BaudDivisor& entry = settingsDevice->baudDivisors[i];
        // The search stops at the first larger rate, so the table must be in ascending order; an
        // entry placed after a larger one would not be found. A null divisor pointer just asks
        // whether the rate is supported.
        if (entry.baudRate > baudRate) return FALSE;
        if (entry.baudRate == baudRate) {
            if (divisor != nullptr) *divisor = entry.divisor;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL BoardUartPort::MapRegisters() {
    DWORD stride = board::kBoardDefaultRegStride;
    if (!ReadDwordSetting(deviceKey, u"RegStride", &stride)) stride = board::kBoardDefaultRegStride;
    regStride = stride;

    if (uartWindow == nullptr && deviceKey != nullptr) {
        DDKWINDOWINFO window = {};
        window.cbSize = kWindowInfoSize;
        if (DDKReg_GetWindowInfo(deviceKey, &window) == ERROR_SUCCESS && window.dwNumMemWindows >= 1 &&
            window.memWindows[0].dwBase != 0 &&
            static_cast<ULONGLONG>(window.memWindows[0].dwLen) >=
                static_cast<ULONGLONG>(board::kStandardRegisterCount) * regStride) {
            uartWindow = board::MapPhysical(window.memWindows[0].dwBase, window.memWindows[0].dwLen);
            if (uartWindow != nullptr) uartWindowLength = window.memWindows[0].dwLen;
        }
    }
    if (gpioWindow == nullptr) gpioWindow = board::MapPhysical(board::kGpioPhysical, board::kGpioLength);
    if (clockWindow == nullptr) clockWindow = board::MapPhysical(board::kClockPhysical, board::kClockLength);

    return uartWindow != nullptr && gpioWindow != nullptr && clockWindow != nullptr ? TRUE : FALSE;
}

BOOL BoardUartPort::CreateRegisters() {
    if (registers != nullptr) return TRUE;
    if (uartWindow == nullptr) return FALSE;
    // The spacing is fixed by the hardware; "RegStride" only sets the window length required.
    BoardUartRegisters* created =
        new (std::nothrow) BoardUartRegisters(reinterpret_cast<DWORD_PTR>(uartWindow), kBoardUartStride);
    if (created == nullptr) return FALSE;
    if (!created->IsValid()) {
        delete created;
        return FALSE;
    }
    // From here the port owns the object, and the destructor deletes it.
    registers = created;
    return TRUE;
}

BOOL BoardUartPort::TransmitterCanSend() {
    // Without the unit-enable bit (closed, powered down) the UART sends nothing.
    return Uart16550Port::TransmitterCanSend() && (registers->ReadIER() & board::kIerUnitEnable) != 0 ? TRUE
                                                                                                     : FALSE;
}
