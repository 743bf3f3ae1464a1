#include "driver/board/gps_pulse_thread.h"

#include "driver/hardware/registry_setting.h"

namespace {

constexpr DWORD kNameUnits = board::kGpsPulseNameBytes / sizeof(WCHAR);

void CopyDefaultName(WCHAR* name) {
    DWORD i = 0;
    // The target needs 18 units for the default name: 17 characters and the terminator.
    for (; board::kGpsPulseDefaultName[i] != 0; ++i) name[i] = board::kGpsPulseDefaultName[i];
    name[i] = 0;
}

}  // namespace

BOOL SetUpPulseInterrupt(DWORD irq, DWORD* sysIntr, LPCWSTR eventName, HANDLE* event, DWORD mode) {
    DWORD requestedIrq = irq;
    DWORD number = SYSINTR_UNDEFINED;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &requestedIrq, sizeof(requestedIrq), &number,
                         sizeof(number), nullptr)) {
        *sysIntr = SYSINTR_UNDEFINED;
        return FALSE;
    }
    *sysIntr = number;

    if (mode != 0) {
        // The route takes a GPIO number, not an IRQ: 156 - 51 gives 105, sent with mode 16.
        DWORD route[2] = {irq - board::kGpioIrqBase, mode};
        if (!KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, route, sizeof(route), nullptr, 0, nullptr)) {
            return FALSE;
        }
    }

    *event = CreateEventW(nullptr, FALSE, FALSE, eventName);
    if (*event == nullptr) return FALSE;

    // The event must exist before this call, which ties it to the system interrupt.
    if (!InterruptInitialize(*sysIntr, *event, nullptr, 0)) return FALSE;
    return TRUE;
}

DWORD GpsPulseThreadMain(LPVOID /*parameter*/) {
    DWORD enable = 0;
    DWORD priority = board::kGpsPulseDefaultPriority;
    WCHAR name[kNameUnits + 1];  // one unit more than the value may fill, so it always ends
    for (DWORD i = 0; i <= kNameUnits; ++i) name[i] = 0;

    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, board::kGpsPulseKey, 0, 0, &key) ==
            static_cast<LONG>(ERROR_SUCCESS) &&
        key != nullptr) {
        if (!ReadDwordSetting(key, u"Priority256", &priority)) priority = board::kGpsPulseDefaultPriority;

        DWORD type = 0;
        DWORD size = board::kGpsPulseNameBytes;
        const LONG read = RegQueryValueExW(key, u"GPS1HzEventName", nullptr, &type,
                                           reinterpret_cast<BYTE*>(name), &size);
        // A value that fills the whole buffer has no room left for its terminator: it is a name
        // longer than the event name may be, and counts as unreadable.
        if (read != static_cast<LONG>(ERROR_SUCCESS) || name[kNameUnits - 1] != 0) CopyDefaultName(name);

        enable = 1;
        if (!ReadDwordSetting(key, u"GPS1HzEnable", &enable)) enable = 1;
        RegCloseKey(key);
    }

    if (enable == 0) return board::kGpsPulseExitDisabled;

    DWORD sysIntr = SYSINTR_UNDEFINED;
    HANDLE interruptEvent = nullptr;
    if (!SetUpPulseInterrupt(board::kGpsPulseIrq, &sysIntr, nullptr, &interruptEvent,
                             board::kGpsPulseInterruptMode)) {
        return board::kGpsPulseExitSetUpFailed;
    }

    HANDLE pulseEvent = CreateEventW(nullptr, TRUE, FALSE, name);
    if (pulseEvent == nullptr) return board::kGpsPulseExitSetUpFailed;

    CeSetThreadPriority(GetCurrentThread(), static_cast<int>(priority));

    for (;;) {
        if (WaitForSingleObject(interruptEvent, INFINITE) == WAIT_OBJECT_0) {
            EventModify(pulseEvent, EVENT_PULSE);
            InterruptDone(sysIntr);
        } else {
            // A wait that fails will fail again; do not spin on it.
            Sleep(board::kGpsPulseFailedWaitBackoffMs);
        }
    }
}
