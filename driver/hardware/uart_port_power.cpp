// The device power model: system suspend/resume, the power manager's requests and I/O controls.
#include "driver/hardware/uart_port.h"

#include "driver/hardware/power_resume_notifier.h"

namespace {

// Moves a port between power states and carries its register contents across the off states.
// Requests come in two ways: PowerDown and PowerUp handle system suspend and resume, while
// PowerStateCallback passes the power service's requests to ChangePowerState. Once HandleIoctl has
// set pmControlled, the first pair leaves registers and bus power alone until ResetPowerInfo
// clears the flag. Both ways in hold a PowerEntry, which Shutdown waits for. A resume is recorded
// in powerResumed, which NotifyPortManager later consumes.
bool IsPoweredOff(CEDEVICE_POWER_STATE state) { return state == D3 || state == D4; }

// powerState is written by the power service's callback and read by other threads.
CEDEVICE_POWER_STATE LoadPowerState(const CEDEVICE_POWER_STATE* state) {
    // The cast holds only while the enum is as wide as a LONG.
    return static_cast<CEDEVICE_POWER_STATE>(ReadLongAtomic(reinterpret_cast<const LONG volatile*>(state)));
}

void StorePowerState(CEDEVICE_POWER_STATE* state, CEDEVICE_POWER_STATE value) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(state), static_cast<LONG>(value));
}

// Counts a power entry point in for as long as it runs; refused once teardown has begun.
class PowerEntry {
public:
    explicit PowerEntry(UartPort* port) : port_(port) {
        // Count first, then test the flag. Shutdown sets the flag and then polls the count, so
        // either this entry sees the flag or Shutdown sees the count. With the test first, an
        // entry could slip between the two and run during teardown.
        InterlockedIncrement(&port_->powerEntries);
        admitted_ = ReadLongAtomic(&port_->shutdownStarted) == 0;
    }
    // Refused entries were counted as well, so they must also be taken off, or Shutdown would wait
    // forever.
    ~PowerEntry() { InterlockedDecrement(&port_->powerEntries); }
    PowerEntry(const PowerEntry&) = delete;
    PowerEntry& operator=(const PowerEntry&) = delete;
    bool admitted() const { return admitted_; }

private:
    UartPort* port_;
    bool admitted_;
};

}  // namespace

BOOL UartPort::ResetPowerInfo() {
    // Bits 0, 3 and 4 give 1 + 8 + 16 = 25, so D1 and D2 are not advertised.
    powerCapabilities.DeviceDx = DX_MASK(D0) | DX_MASK(D3) | DX_MASK(D4);  // 0x19
    StorePowerState(&powerState, D0);
    InterlockedExchange(&pmControlled, FALSE);
    return TRUE;
}

CEDEVICE_POWER_STATE UartPort::CurrentPowerState() { return LoadPowerState(&powerState); }

POWER_CAPABILITIES* UartPort::CopyPowerCapabilities(POWER_CAPABILITIES* out) {
    if (out != nullptr) {
        *out = powerCapabilities;
    }
    return out;
}

BOOL UartPort::PowerDown() {
    PowerEntry entry(this);
    if (!entry.admitted() || ReadLongAtomic(&pmControlled)) {
        return TRUE;
    }
    // Registers are saved while the unit still has power; PowerUp mirrors this with power first,
    // then registers.
    SaveHardwareState();
    if (busHandle != nullptr) {
        SetDevicePowerState(busHandle, D4, nullptr);
    }
    return TRUE;
}

BOOL UartPort::PowerUp() {
    PowerEntry entry(this);
    if (!entry.admitted()) {
        return TRUE;
    }
    if (!ReadLongAtomic(&pmControlled)) {
        if (busHandle != nullptr) {
            SetDevicePowerState(busHandle, D0, nullptr);
        }
        RestoreHardwareState();
    }
    // Reporting is left to the notifier thread: this runs inside the system's resume handler.
    InterlockedExchange(&powerResumed, 1);
    PowerResumeNotifier* notifier = ReadPointerAtomic(&resumeNotifier);
    if (notifier != nullptr && notifier->wakeEvent != nullptr) {
        // powerResumed is already set here, so the woken thread finds it. The event resets itself
        // and stays signalled until a wait takes it, so a wake-up sent while the notifier is busy
        // is kept.
        EventModify(notifier->wakeEvent, EVENT_SET);
    }
    return TRUE;
}

BOOL UartPort::ChangePowerState(CEDEVICE_POWER_STATE requested) {
    const CEDEVICE_POWER_STATE old = LoadPowerState(&powerState);
    if (requested == old || requested == PwrDeviceUnspecified) {
        return TRUE;
    }

    bool saved = false;
    // Only the step from on to off saves. D0 to D3 does; D3 to D4 does not, as a second save would
    // replace the good copy with values read from a switched-off unit.
    if (!IsPoweredOff(old) && IsPoweredOff(requested)) {
        SaveHardwareState();
        saved = true;
    }

    BOOL result = FALSE;
    // powerState follows only a change the bus accepted; without a bus handle it stays as it was.
    if (busHandle != nullptr && SetDevicePowerState(busHandle, requested, nullptr)) {
        StorePowerState(&powerState, requested);
        result = TRUE;
    }

    if (IsPoweredOff(old) && !IsPoweredOff(requested)) {
        RestoreHardwareState();
        InterlockedExchange(&powerResumed, 1);
    } else if (saved && !result) {
        // Saving switched the unit off, but the power never went: bring the UART back as it was.
        RestoreHardwareState();
    }
    return result;
}

CEDEVICE_POWER_STATE UartPort::PowerStateCallback(LPVOID context, CEDEVICE_POWER_STATE requested) {
    if (context == nullptr) {
        return requested;
    }
    UartPort* port = static_cast<UartPort*>(context);
    PowerEntry entry(port);
    if (entry.admitted()) {
        port->ChangePowerState(requested);
    }
    // The caller learns the outcome from the state itself: if a move from D0 to D3 fails, D0 comes
    // back. The entry is still counted during this read.
    return port->CurrentPowerState();
}

BOOL UartPort::HandleIoctl(DWORD code, PBYTE /*input*/, DWORD /*inputLength*/, PBYTE output,
                           DWORD outputLength, PDWORD bytesReturned) {
    if (code == IOCTL_POWER_CAPABILITIES) {
        if (output != nullptr && outputLength >= sizeof(POWER_CAPABILITIES) && bytesReturned != nullptr) {
            // Set only after the buffer checks, so a malformed query does not take control away
            // from PowerDown and PowerUp.
            InterlockedExchange(&pmControlled, TRUE);
            POWER_CAPABILITIES capabilities;
            CopyPowerCapabilities(&capabilities);
            __builtin_memcpy(output, &capabilities, sizeof(capabilities));
            *bytesReturned = sizeof(POWER_CAPABILITIES);
            return TRUE;
        }
    } else if (code == IOCTL_POWER_SET) {
        HANDLE service = ReadPointerAtomic(&powerService);
        if (output != nullptr && outputLength >= sizeof(DWORD) && bytesReturned != nullptr &&
            service != INVALID_HANDLE_VALUE) {
            InterlockedExchange(&pmControlled, TRUE);
            LONG requested = 0;
            // The output buffer works both ways: it brings the requested state in and takes the
            // resulting state out. Copying bytewise avoids any demand on its alignment.
            __builtin_memcpy(&requested, output, sizeof(requested));
            const DWORD result = DevicePowerSetState(service, static_cast<CEDEVICE_POWER_STATE>(requested), 0);
            if (result == 1) {
                const LONG current = static_cast<LONG>(DevicePowerGetState(service));
                __builtin_memcpy(output, &current, sizeof(current));
                *bytesReturned = sizeof(DWORD);
                return TRUE;
            }
            SetLastError(ERROR_INVALID_PARAMETER);
            return static_cast<BOOL>(result);
        }
    }
    // Reached by unknown codes and by known ones whose buffers or service handle fail the checks.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
