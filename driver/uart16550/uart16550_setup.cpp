// Construction, set-up from the registry, the register window and file, the interrupt service
// thread, teardown, and the register copies kept across a power cycle.
#include "driver/uart16550/uart16550_port.h"

#include "driver/hardware/registry_setting.h"
#include "driver/uart16550/mapped_uart_registers.h"
#include "driver/uart16550/uart16550_registers_bits.h"
#include "driver/uart16550/uart_registers.h"

namespace {

// The receive path takes the highest trigger row whose level does not exceed this, so 8 selects
// the row {0x80, 8}.
constexpr DWORD kDefaultWaterMarker = 8;
constexpr DWORD kDefaultRegStride = 1;
constexpr DWORD kFailedWaitBackoffMs = 10;

}  // namespace

Uart16550Port::Uart16550Port(LPCWSTR activeKeyPath, PortDevice* device, HardwareObject* object,
                             const UartVariant& uartVariant)
    : UartPort(activeKeyPath, device, object),
      WorkerThread(0, TRUE),
      variant(uartVariant),
      txFifoEnabled(FALSE),
      txEvent(nullptr),
      rxAbort(FALSE),
      waterMarker(kDefaultWaterMarker),
      registers(nullptr),
      registerBase(0),
      ioSpace(TRUE),
      regStride(kDefaultRegStride),
      activeKey(nullptr),
      sysIntr(SYSINTR_UNDEFINED),
      interruptEvent(nullptr),
      shutdownDone(FALSE),
      txFlowHeld(FALSE),
      immediateQueue{},
      immediateCount(0),
      immediateQueuedSeq(0),
      immediateWrittenSeq(0),
      immediateLeftSeq(0),
      rxHeadErrors(0),
      txInterruptOn(FALSE) {
    InitializeCriticalSection(&immediateLock);
    if (activeKeyPath != nullptr) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKeyPath, 0, 0, &key) == static_cast<LONG>(ERROR_SUCCESS)) {
            activeKey = key;
        }
    }
    txEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// Returns null when the heap is exhausted; being noexcept, it makes the new expression yield null
// without running the constructor. The block is not zeroed, so each field must be set by the
// constructor.
void* Uart16550Port::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

void Uart16550Port::operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        HeapFree(GetProcessHeap(), 0, memory);
    }
}

BOOL Uart16550Port::Init() {
    if (UartPort::Init() != TRUE) {
        return FALSE;
    }
    // A port without its interrupt thread would never service an interrupt.
    if (deviceKey == nullptr || txEvent == nullptr || threadHandle == nullptr) {
        return FALSE;
    }

    DDKISRINFO isr = {};
    isr.cbSize = sizeof(DDKISRINFO);
    if (DDKReg_GetIsrInfo(deviceKey, &isr) != ERROR_SUCCESS) {
        return FALSE;
    }
    sysIntr = isr.dwSysintr;
    if (sysIntr != SYSINTR_UNDEFINED && sysIntr != SYSINTR_NOP) {
        interruptEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    if (interruptEvent == nullptr) {
        return FALSE;
    }
    if (!InterruptInitialize(sysIntr, interruptEvent, nullptr, 0)) {
        sysIntr = SYSINTR_UNDEFINED;
        return FALSE;
    }

    if (!ReadDwordSetting(deviceKey, u"WaterMarker", &waterMarker)) {
        waterMarker = kDefaultWaterMarker;
    }
    if (!MapRegisters()) {
        return FALSE;
    }
    if (!CreateRegisters()) {
        return FALSE;
    }
    return TRUE;
}

BOOL Uart16550Port::MapRegisters() {
    if (registerBase != 0) {
        return TRUE;
    }
    regStride = kDefaultRegStride;
    if (!ReadDwordSetting(deviceKey, u"RegStride", &regStride)) {
        regStride = kDefaultRegStride;
    }

    DDKWINDOWINFO window = {};
    window.cbSize = sizeof(DDKWINDOWINFO);
    if (deviceKey == nullptr || DDKReg_GetWindowInfo(deviceKey, &window) != ERROR_SUCCESS) {
        return FALSE;
    }
    if (window.dwNumIoWindows < 1 || window.ioWindows[0].dwBase == 0 ||
        static_cast<ULONGLONG>(window.ioWindows[0].dwLen) <
            static_cast<ULONGLONG>(UART_REGISTER_COUNT) * regStride) {
        return FALSE;
    }

    DWORD interfaceType = window.dwInterfaceType;
    if (activeKey != nullptr) {
        DWORD fromActiveKey = interfaceType;
        if (ReadDwordSetting(activeKey, u"InterfaceType", &fromActiveKey)) {
            interfaceType = fromActiveKey;
        }
    }

    PHYSICAL_ADDRESS busAddress;
    busAddress.QuadPart = static_cast<LONGLONG>(window.ioWindows[0].dwBase);
    PHYSICAL_ADDRESS translated = busAddress;
    ULONG addressSpace = 1;  // ask for I/O space
    if (!TranslateBusAddr(busHandle, static_cast<INTERFACE_TYPE>(static_cast<int>(interfaceType)),
                          window.dwBusNumber, busAddress, &addressSpace, &translated)) {
        return FALSE;
    }

    if (addressSpace != 0) {
        ioSpace = TRUE;
        registerBase = static_cast<DWORD_PTR>(translated.QuadPart);
    } else {
        PVOID mapped = MmMapIoSpace(translated, window.ioWindows[0].dwLen, FALSE);
        registerBase = reinterpret_cast<DWORD_PTR>(mapped);
        ioSpace = FALSE;
    }
    return registerBase != 0 ? TRUE : FALSE;
}

BOOL Uart16550Port::CreateRegisters() {
    if (registers != nullptr) {
        return TRUE;
    }
    if (registerBase == 0) {
        return FALSE;
    }
    UartRegisters* created = nullptr;
    // The accessors must match the kind of address in registerBase; the rest of the port uses
    // either object through the same base pointer.
    if (ioSpace) {
        created = new (std::nothrow) UartRegisters(registerBase, regStride);
    } else {
        created = new (std::nothrow) MappedUartRegisters(registerBase, regStride);
    }
    if (created == nullptr) {
        return FALSE;
    }
    if (!created->IsValid()) {
        delete created;
        return FALSE;
    }
    // Stored only after IsValid has passed, because other methods take a non-null pointer as leave
    // to touch the hardware.
    registers = created;
    return TRUE;
}

BOOL Uart16550Port::PostInit() {
    EnterCriticalSection(&configLock);
    if (registers != nullptr) {
        // Clear whatever the UART has pending; a cause that never clears must not hold the port.
        BYTE iir = registers->ReadIIR();
        for (DWORD loops = 0; (iir & IIR_NO_INTERRUPT) == 0 && loops < kMaxInterruptLoops; ++loops) {
            // These calls clear as well as enable: the first resets the receive FIFO and reads
            // LSR, the second reads MSR. They take configLock again, which a critical section
            // allows on the owning thread. If nothing is pending at the start, none of them runs.
            EnableReceiver(TRUE);
            EnableModemInterrupt(TRUE);
            EnableLineInterrupt(TRUE);
            iir = registers->ReadIIR();
        }
    }
    LeaveCriticalSection(&configLock);

    UartPort::PostInit();
    if (threadHandle != nullptr) {
        CeSetThreadPriority(threadHandle, static_cast<int>(threadPriority));
    }
    // Resumed last, so the interrupt thread starts with its priority set and cannot compete with
    // the drain above.
    return Resume();
}

BOOL Uart16550Port::ResetInterrupts(BOOL enable) {
    // The base clears the pending mask under interruptLock, which must never be taken while
    // configLock is held.
    UartPort::ResetInterrupts(enable);
    EnterCriticalSection(&configLock);
    if (registers != nullptr) {
        registers->WriteIER(enable ? static_cast<BYTE>(IER_RDA | IER_RLS | IER_MS) : IER_MS);
        txInterruptOn = FALSE;
    }
    LeaveCriticalSection(&configLock);
    return TRUE;
}

// Only the low four bits name the cause; with FIFOs on, the chip also sets the top two, so 0xCC
// masks to 0x0C, a character timeout. Timeouts count as receive because the same drain serves
// them.
DWORD Uart16550Port::InterruptTypeFromIir(BYTE iir) {
    switch (iir & IIR_ID_MASK) {
    case IIR_LINE_STATUS:
        return INTR_LINE;
    case IIR_RX_DATA:
    case IIR_CHAR_TIMEOUT:
    case IIR_RX_0E:
        return INTR_RX;
    case IIR_THRE:
        return INTR_TX;
    case IIR_MODEM_STATUS:
        return INTR_MODEM;
    default:
        return INTR_NONE;
    }
}

// Each wake-up serves causes until IIR reports none, then acknowledges the interrupt. IIR shows
// one cause at a time, hence the re-read after each notification.
DWORD Uart16550Port::Run() {
    for (;;) {
        HANDLE event = ReadPointerAtomic(&interruptEvent);
        if (event == nullptr) {
            return 1;
        }
        if (ReadLongAtomic(&stopRequested)) {
            return 1;
        }
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
            // A wait that fails will fail again; do not spin on it.
            Sleep(kFailedWaitBackoffMs);
            continue;
        }
        UartRegisters* regs = registers;
        // Bounded: a cause that no handler clears (or an IIR value naming no cause) must not keep
        // the thread from acknowledging the interrupt and seeing a stop request.
        for (DWORD loops = 0; regs != nullptr && loops < kMaxInterruptLoops && !ReadLongAtomic(&stopRequested);
             ++loops) {
            const BYTE iir = regs->ReadIIR();
            if ((iir & IIR_NO_INTERRUPT) != 0) {
                break;
            }
            NotifyPortManager(InterruptTypeFromIir(iir));
        }
        if (sysIntr != SYSINTR_UNDEFINED) {
            // The system holds this interrupt off until it is acknowledged, so skipping this would
            // silence the port. It follows the drain, and also runs when Shutdown set the event.
            InterruptDone(sysIntr);
        }
    }
}

void Uart16550Port::Shutdown() {
    if (InterlockedExchange(&shutdownDone, TRUE) != FALSE) {
        return;
    }
    // Stop the interrupt thread before anything it uses goes away. A thread that never ran (the
    // port failed before its interrupt existed) ends at once: its body sees the request first.
    InterlockedExchange(&stopRequested, TRUE);
    if (threadHandle != nullptr) {
        Resume();
        if (interruptEvent != nullptr) {
            EventModify(interruptEvent, EVENT_SET);
        }
        if (!WaitForExit(kThreadStopTimeoutMs) && threadHandle != nullptr) {
            // It may be parked holding any lock it takes (interruptLock, configLock and the port
            // manager's locks on the interrupt path): teardown must not wait for or delete those.
            InterlockedExchange(&locksAbandoned, TRUE);
            TerminateThread(threadHandle, 0xFFFFFFFFu);
            WaitForSingleObject(threadHandle, kThreadStopTimeoutMs);
            InterlockedExchange(&exitCode, -1);
            CloseHandle(threadHandle);
            threadHandle = nullptr;
        }
    }
    if (interruptEvent != nullptr && sysIntr != SYSINTR_UNDEFINED) {
        InterruptDisable(sysIntr);
    }
    UartPort::Shutdown();
}

Uart16550Port::~Uart16550Port() {
    Shutdown();
    if (registers != nullptr) {
        DropModemLines();
    }
    if (interruptEvent != nullptr) {
        CloseHandle(interruptEvent);
        interruptEvent = nullptr;
    }
    if (registers != nullptr) {
        delete registers;
        registers = nullptr;
    }
    if (txEvent != nullptr) {
        CloseHandle(txEvent);
        txEvent = nullptr;
    }
    if (registerBase != 0 && !ioSpace) {
        MmUnmapIoSpace(reinterpret_cast<PVOID>(registerBase), 0);
    }
    registerBase = 0;
    if (activeKey != nullptr) {
        RegCloseKey(activeKey);
        activeKey = nullptr;
    }
    DeleteLockIfFree(&immediateLock);
}

void Uart16550Port::DropModemLines() {
    // DTR, RTS and OUT2 drop, modem interrupt off. A terminated interrupt thread may be parked
    // holding configLock; nothing else can run in the port any more, so the registers are then
    // written without it.
    if (LockIsFree(&configLock)) {
        EnableModemInterrupt(FALSE);
        LeaveCriticalSection(&configLock);
        return;
    }
    registers->WriteMCR(0x00);
    registers->WriteIER(static_cast<BYTE>(registers->ReadIER() & ~IER_MS));
}

// The power hooks run on the power path while the interrupt thread is live, so they hold
// configLock (the lock of every IER, LCR and THR access of the interrupt path) and keep the port
// interrupt masked across the register sequence.
void Uart16550Port::MaskPortInterrupt(BOOL mask) {
    if (sysIntr != SYSINTR_UNDEFINED) {
        InterruptMask(sysIntr, mask);
    }
}

void Uart16550Port::SaveHardwareState() {
    if (registers == nullptr) {
        return;
    }
    EnterCriticalSection(&configLock);
    registers->SaveState();
    LeaveCriticalSection(&configLock);
}

void Uart16550Port::RestoreHardwareState() {
    if (registers == nullptr) {
        return;
    }
    EnterCriticalSection(&configLock);
    MaskPortInterrupt(TRUE);
    // The THR-empty enable is whatever the transmit path asked for last, not what it was when the
    // state was saved: a write that started or ended meanwhile is neither stranded nor woken.
    registers->savedIer = static_cast<BYTE>((registers->savedIer & ~IER_THRE) | (txInterruptOn ? IER_THRE : 0));
    registers->RestoreState();
    MaskPortInterrupt(FALSE);
    LeaveCriticalSection(&configLock);
}
