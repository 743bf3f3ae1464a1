// Driver entry points of the device lifecycle: COM_Init, COM_Deinit, COM_PreDeinit, the power entry
// points, COM_Seek and the module entry point.
#include "driver/port_manager/port_device.h"

namespace {

constexpr BaudDivisor kDefaultDivisors[BAUD_DIVISOR_COUNT] = {
    {50, 18432},   {75, 12288},  {150, 6144},   {300, 3072},   {600, 1536},    {1200, 768},
    {1800, 512},   {2400, 384},  {3600, 256},   {4800, 192},   {7200, 128},    {9600, 96},
    {12800, 72},   {14400, 64},  {19200, 48},   {23040, 40},   {28800, 32},    {38400, 24},
    {57600, 16},   {115200, 8},  {230400, 4},   {921600, 1},
};

constexpr DWORD kMinRingSize = 2048;
constexpr DWORD kCnctBufferBytes = 60;

// Every DWORD setting is queried into a 4-byte buffer whatever its stored type; FALSE (a value
// that is missing or longer than 4 bytes) leaves *value, the default, as it was.
bool ReadDwordSetting(HKEY key, LPCWSTR name, DWORD* value) {
    DWORD data = 0;
    DWORD size = sizeof(data);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS) {
        return false;
    }
    *value = data;
    return true;
}

// "USB" in a row, looked for only inside the characters actually read (the value need not be
// terminated within its buffer).
bool ContainsUsb(const WCHAR* text, DWORD chars) {
    DWORD length = 0;
    while (length < chars && text[length] != 0) {
        ++length;
    }
    for (DWORD i = 0; i + 3 <= length; ++i) {
        if (text[i] == u'U' && text[i + 1] == u'S' && text[i + 2] == u'B') {
            return true;
        }
    }
    return false;
}

// Releases what COM_Init created before the hardware object existed.
void ReleaseEarly(PortDevice* port, bool ioLocksReady) {
    if (port->transmitDoneEvent != nullptr) {
        CloseHandle(port->transmitDoneEvent);
    }
    if (port->receiveEvent != nullptr) {
        CloseHandle(port->receiveEvent);
    }
    if (ioLocksReady) {
        DeleteCriticalSection(&port->readLock);
        DeleteCriticalSection(&port->writeLock);
    }
    DeleteCriticalSection(InputFlowLock(port));
    DeleteCriticalSection(OpenListLinksLock(port));
    DeleteCriticalSection(&port->openListLock);
    LocalFree(port);
}

// At COM_Deinit no live thread holds a lock of the port any more; one that is held belongs to a
// thread the hardware layer had to terminate (parked for good) and is left alone, never waited for.
void DeleteLockUnlessHeld(CRITICAL_SECTION* lock) {
    if (TryEnterCriticalSection(lock)) {
        LeaveCriticalSection(lock);
        DeleteCriticalSection(lock);
    }
}

// COM_Deinit's work. ringLocksReady is false only when COM_Init fails before it initialised rxLock
// and transmitLock, so locks that never existed are not deleted.
BOOL DeinitPortDevice(PortDevice* port, bool ringLocksReady) {
    // Close every handle, bus-namespace handles included (they do not count in openCount but would
    // otherwise outlive the port).
    EnterCriticalSection(&port->openListLock);
    while (!OpenListEmpty(port)) {
        ListLinks* link = port->openList.next;
        OpenContext* context = ContextOfLink(link);
        if (!COM_Close(reinterpret_cast<DWORD_PTR>(context))) {
            // A handle COM_Close kept (a non-bus handle while openCount is 0): the port is going
            // away, so release it here rather than leave it pointing at a freed port.
            ReleaseOpenContext(port, context);
        }
    }
    LeaveCriticalSection(&port->openListLock);

    // Stop the hardware before anything it may still use goes away: its interrupt and notifier
    // threads call back into the port manager until HardwareOps::Deinit has stopped them.
    if (port->hardwareContext != nullptr && port->hardwareObject != nullptr) {
        Ops(port)->Deinit(port->hardwareContext);
        port->hardwareContext = nullptr;
        port->hardwareObject = nullptr;
    }

    if (port->transmitDoneEvent != nullptr) {
        CloseHandle(port->transmitDoneEvent);
        port->transmitDoneEvent = nullptr;
    }
    if (port->receiveEvent != nullptr) {
        CloseHandle(port->receiveEvent);
        port->receiveEvent = nullptr;
    }

    DeleteLockUnlessHeld(&port->readLock);
    DeleteLockUnlessHeld(&port->writeLock);
    if (ringLocksReady) {
        DeleteLockUnlessHeld(&port->rxLock);
        DeleteLockUnlessHeld(&port->transmitLock);
    }
    DeleteLockUnlessHeld(InputFlowLock(port));
    DeleteLockUnlessHeld(OpenListLinksLock(port));
    DeleteLockUnlessHeld(&port->openListLock);
    if (port->rxBuffer != nullptr) {
        LocalFree(port->rxBuffer);
        port->rxBuffer = nullptr;
    }

    LocalFree(port);
    return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD_PTR COM_Init(LPCWSTR activeKeyPath, LPVOID) {
    if (activeKeyPath == nullptr) {
        return 0;
    }
    auto* block = static_cast<PortDeviceAllocation*>(LocalAlloc(LPTR, sizeof(PortDeviceAllocation)));
    if (block == nullptr) {
        return 0;
    }
    PortDevice* port = &block->device;

    // An empty list of handles and the locks that guard it, first: every failure path below
    // releases through them.
    port->openList.next = &port->openList;
    port->openList.prev = &port->openList;
    InitializeCriticalSection(&port->openListLock);
    InitializeCriticalSection(OpenListLinksLock(port));
    InitializeCriticalSection(InputFlowLock(port));

    // The time-outs a port starts with, kept across opens.
    port->timeouts.ReadIntervalTimeout = 250;
    port->timeouts.ReadTotalTimeoutMultiplier = 10;
    port->timeouts.ReadTotalTimeoutConstant = 100;
    port->timeouts.WriteTotalTimeoutMultiplier = 0;
    port->timeouts.WriteTotalTimeoutConstant = 0;
    port->dataHandle = nullptr;
    port->waitMaskUnion = 0;
    port->pumpRequests = 0;

    port->transmitDoneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    port->receiveEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (port->transmitDoneEvent == nullptr || port->receiveEvent == nullptr) {
        ReleaseEarly(port, false);
        return 0;
    }

    InitializeCriticalSection(&port->readLock);
    InitializeCriticalSection(&port->writeLock);
    for (DWORD i = 0; i < BAUD_DIVISOR_COUNT; ++i) {
        port->baudDivisors[i] = kDefaultDivisors[i];
    }

    // The device array index chooses the port class: a key without it names no port.
    HKEY deviceKey = OpenDeviceKey(activeKeyPath);
    if (deviceKey == nullptr) {
        ReleaseEarly(port, true);
        return 0;
    }
    DWORD deviceArrayIndex = 0;
    if (!ReadDwordSetting(deviceKey, u"DeviceArrayIndex", &deviceArrayIndex)) {
        RegCloseKey(deviceKey);
        ReleaseEarly(port, true);
        return 0;
    }

    // The board settings, each with its default when the key lacks it.
    port->transAlwaysOn = 0;
    port->dtrAuto = 1;
    port->linkRi = 0;
    port->portIndex = MAXDWORD;
    port->enabled = 1;
    port->rtsIdleAssert = 1;
    ReadDwordSetting(deviceKey, u"TransAlwaysOn", &port->transAlwaysOn);
    ReadDwordSetting(deviceKey, u"DtrAuto", &port->dtrAuto);
    ReadDwordSetting(deviceKey, u"LinkRI", &port->linkRi);
    ReadDwordSetting(deviceKey, u"Index", &port->portIndex);
    for (DWORD i = 0; i < BAUD_DIVISOR_COUNT; ++i) {
        WCHAR name[30] = {};
        _itow(static_cast<int>(port->baudDivisors[i].baudRate), name, 10);
        ReadDwordSetting(deviceKey, name, &port->baudDivisors[i].divisor);
    }
    ReadDwordSetting(deviceKey, u"Enable", &port->enabled);
    ReadDwordSetting(deviceKey, u"RTSIdleAssert", &port->rtsIdleAssert);
    RegCloseKey(deviceKey);

    // A desktop connection over anything but USB keeps the transceiver on.
    if (port->portIndex == 1 && port->transAlwaysOn == 0) {
        HKEY commKey = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Comm", 0, 0, &commKey) == ERROR_SUCCESS) {
            WCHAR cnct[kCnctBufferBytes / sizeof(WCHAR)] = {};
            DWORD size = kCnctBufferBytes;
            DWORD type = 0;
            if (RegQueryValueExW(commKey, u"Cnct", nullptr, &type, reinterpret_cast<BYTE*>(cnct), &size) ==
                ERROR_SUCCESS) {
                DWORD chars = (size <= kCnctBufferBytes ? size : kCnctBufferBytes) / sizeof(WCHAR);
                if (!ContainsUsb(cnct, chars)) {
                    port->transAlwaysOn = 1;
                }
            }
            RegCloseKey(commKey);
        }
    }

    port->hardwareObject = CreateHardwareObject(deviceArrayIndex);
    if (port->hardwareObject == nullptr) {
        ReleaseEarly(port, true);
        return 0;
    }

    // On failure the hardware object is already gone.
    port->hardwareContext = Ops(port)->Init(activeKeyPath, port, port->hardwareObject);
    if (port->hardwareContext == nullptr) {
        port->hardwareObject = nullptr;
        DeinitPortDevice(port, false);
        return 0;
    }

    // The receive ring holds twice what the port buffers, and never less than the minimum.
    DWORD ringSize = 2 * Ops(port)->GetRxBufferSize(port->hardwareContext);
    if (ringSize <= kMinRingSize) {
        ringSize = kMinRingSize;
    }
    port->rxSize = ringSize;
    port->rxBuffer = static_cast<BYTE*>(LocalAlloc(LPTR, ringSize));
    if (port->rxBuffer == nullptr) {
        DeinitPortDevice(port, false);
        return 0;
    }

    port->rxRead = 0;
    port->rxWrite = 0;
    InitializeCriticalSection(&port->rxLock);
    InitializeCriticalSection(&port->transmitLock);

    // The port drains its causes and starts its interrupt thread; RTS as "RTSIdleAssert" says,
    // DTR low until an application raises it.
    Ops(port)->PostInit(port->hardwareContext);
    if (port->rtsIdleAssert != 0) {
        Ops(port)->SetRts(port->hardwareContext);
    } else {
        Ops(port)->ClearRts(port->hardwareContext);
    }
    Ops(port)->ClearDtr(port->hardwareContext);

    return reinterpret_cast<DWORD_PTR>(port);
}

extern "C" __attribute__((visibility("default"))) BOOL COM_Deinit(DWORD_PTR deviceContext) {
    PortDevice* port = reinterpret_cast<PortDevice*>(deviceContext);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return DeinitPortDevice(port, true);
}

extern "C" __attribute__((visibility("default"))) BOOL COM_PreDeinit(DWORD_PTR deviceContext) {
    PortDevice* port = reinterpret_cast<PortDevice*>(deviceContext);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Every handle, bus-namespace handles included, whenever the list is not empty.
    EnterCriticalSection(&port->openListLock);
    for (ListLinks* link = port->openList.next; link != &port->openList; link = link->next) {
        COM_PreClose(reinterpret_cast<DWORD_PTR>(ContextOfLink(link)));
    }
    LeaveCriticalSection(&port->openListLock);
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) void COM_PowerUp(DWORD_PTR deviceContext) {
    PortDevice* port = reinterpret_cast<PortDevice*>(deviceContext);
    if (port != nullptr && port->hardwareObject != nullptr) {
        Ops(port)->PowerOn(port->hardwareContext);
    }
}

extern "C" __attribute__((visibility("default"))) void COM_PowerDown(DWORD_PTR deviceContext) {
    PortDevice* port = reinterpret_cast<PortDevice*>(deviceContext);
    if (port != nullptr && port->hardwareObject != nullptr) {
        Ops(port)->PowerOff(port->hardwareContext);
    }
}

extern "C" __attribute__((visibility("default"))) DWORD COM_Seek(DWORD_PTR, LONG, DWORD) {
    return MAXDWORD;
}

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
