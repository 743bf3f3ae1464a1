// Construction, initialisation, open/close bookkeeping, teardown and allocation of port objects.
#include "driver/hardware/uart_port.h"

#include "driver/hardware/power_resume_notifier.h"
#include "driver/hardware/registry_setting.h"

UartPort::UartPort(LPCWSTR activeKeyPath, PortDevice* device, HardwareObject* object) {
    deviceKey = nullptr;
    if (activeKeyPath != nullptr) {
        deviceKey = OpenDeviceKey(activeKeyPath);
    }

    portDevice = device;
    hardwareObject = object;
    InitializeCriticalSection(&configLock);
    InitializeCriticalSection(&interruptLock);

    busHandle = CreateBusAccessHandle(activeKeyPath);

    powerService = INVALID_HANDLE_VALUE;
    powerRequest = 0;
    isOpen = 0;
    lineErrors = 0;
    resumeNotifier = nullptr;
    rxBufferSize = 0;
    powerCapabilities = POWER_CAPABILITIES{};

    // Fields without a value of their own start at zero.
    powerState = D0;
    pmControlled = FALSE;
    powerResumed = 0;
    pendingInterrupts = 0;
    dcb = DCB{};
    commProperties = COMMPROP{};
    irEnabled = FALSE;
    wiredEnabled = FALSE;
    shutdownStarted = 0;
    powerEntries = 0;
    dispatchThread = 0;
    locksAbandoned = 0;

    threadPriority = 159;
    ReadDwordSetting(deviceKey, u"Priority256", &threadPriority);
}

UartPort::~UartPort() {
    // Derived destructors have run; a port deleted without Shutdown still stops its threads first.
    Shutdown();

    if (LockIsFree(&interruptLock)) {
        pendingInterrupts = 0;
        LeaveCriticalSection(&interruptLock);
    }

    if (busHandle != nullptr) {
        CloseBusAccessHandle(busHandle);
        busHandle = nullptr;
    }

    DeleteLockIfFree(&interruptLock);
    DeleteLockIfFree(&configLock);
    if (deviceKey != nullptr) {
        RegCloseKey(deviceKey);
        deviceKey = nullptr;
    }
}

void UartPort::Shutdown() {
    // From here on the power entry points leave the object alone; wait for those already inside.
    InterlockedExchange(&shutdownStarted, 1);
    while (ReadLongAtomic(&powerEntries) != 0) {
        Sleep(1);
    }

    PowerResumeNotifier* notifier = ReadPointerAtomic(&resumeNotifier);
    if (notifier != nullptr) {
        WritePointerAtomic(&resumeNotifier, static_cast<PowerResumeNotifier*>(nullptr));
        if (!notifier->Stop()) {
            InterlockedExchange(&locksAbandoned, TRUE);  // terminated, maybe inside interruptLock
        }
        delete notifier;
    }

    HANDLE service = ReadPointerAtomic(&powerService);
    if (service != INVALID_HANDLE_VALUE) {
        WritePointerAtomic(&powerService, INVALID_HANDLE_VALUE);
        DevicePowerDestroy(service);
    }
}

BOOL UartPort::LockIsFree(CRITICAL_SECTION* lock) {
    if (!ReadLongAtomic(&locksAbandoned)) {
        EnterCriticalSection(lock);
        return TRUE;
    }
    // A parked thread never leaves its locks, and no live thread uses the port any more.
    return TryEnterCriticalSection(lock);
}

void UartPort::DeleteLockIfFree(CRITICAL_SECTION* lock) {
    if (LockIsFree(lock)) {
        LeaveCriticalSection(lock);
        DeleteCriticalSection(lock);
    }
}

BOOL UartPort::Init() {
    ResetPowerInfo();

    if (ReadPointerAtomic(&resumeNotifier) == nullptr) {
        PowerResumeNotifier* notifier = new (std::nothrow) PowerResumeNotifier(this);
        if (notifier != nullptr && notifier->wakeEvent == nullptr) {
            delete notifier;
            notifier = nullptr;
        }
        WritePointerAtomic(&resumeNotifier, notifier);
    }

    if (ReadPointerAtomic(&powerService) == INVALID_HANDLE_VALUE) {
        WritePointerAtomic(&powerService, DevicePowerCreate(&UartPort::PowerStateCallback, this, 1, 1000));
    }

    rxBufferSize = 0;
    ReadDwordSetting(deviceKey, u"RxBufferSize", &rxBufferSize);

    // Nothing is undone on failure: the factory deletes the object and the destructor releases it.
    return deviceKey != nullptr && ReadPointerAtomic(&resumeNotifier) != nullptr &&
           ReadPointerAtomic(&powerService) != INVALID_HANDLE_VALUE;
}

BOOL UartPort::PostInit() {
    ResetInterrupts(TRUE);
    return EnableModemInterrupt(TRUE);
}

BOOL UartPort::Open() {
    if (InterlockedExchange(&isOpen, 1) == 1) {
        return FALSE;
    }
    HANDLE service = ReadPointerAtomic(&powerService);
    if (service != INVALID_HANDLE_VALUE) {
        powerRequest = DevicePowerRequest(service, D0);
    }
    LoadDefaultSettings();
    EnableLineInterrupt(TRUE);
    EnableReceiver(TRUE);
    EnableTransmitter(TRUE);
    return TRUE;
}

BOOL UartPort::Close() {
    if (InterlockedExchange(&isOpen, 0) != 1) {
        return FALSE;
    }
    // The reverse of the opening order.
    EnableTransmitter(FALSE);
    EnableReceiver(FALSE);
    EnableLineInterrupt(FALSE);
    HANDLE service = ReadPointerAtomic(&powerService);
    if (service != INVALID_HANDLE_VALUE) {
        DevicePowerRelease(service, powerRequest);
    }
    powerRequest = 0;
    return TRUE;
}

BOOL UartPort::Reset() {
    ResetPowerInfo();
    EnableModemInterrupt(TRUE);
    EnableLineInterrupt(TRUE);
    EnableReceiver(TRUE);
    EnableTransmitter(TRUE);
    return ResetInterrupts(TRUE);
}

// Zero-filled, so every field the constructor does not set reads 0.
void* UartPort::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void UartPort::operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        HeapFree(GetProcessHeap(), 0, memory);
    }
}
