// KernelIoControl: the three kernel requests the driver makes. Everything else is refused.
#include <cstring>

#include "driver/platform/errors.h"
#include "driver/platform/interrupts.h"
#include "driver/platform/ioctl.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "sim/handheld.h"
#include "sim/mutex.h"

namespace host {

namespace {

struct KernelState {
    sim::Mutex mutex;
    DeviceId deviceId TEVO_GUARDED_BY(mutex) = DefaultDeviceId();
    std::function<bool(std::uint32_t, std::uint32_t)> gpioRouteHandler TEVO_GUARDED_BY(mutex);
    std::vector<GpioIrqRoute> gpioRoutes TEVO_GUARDED_BY(mutex);
};

// The state is allocated once and never deleted, so a thread that still makes requests while the
// process shuts down finds a live mutex.
KernelState& State() {
    static KernelState* state = new KernelState;
    return *state;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL RequestSysIntr(LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize, LPDWORD bytesReturned) {
    // Larger buffers are accepted, but only the first DWORD of each is used. A short or null
    // buffer fails before a system interrupt number is taken from the controller.
    if (input == nullptr || inputSize < sizeof(DWORD) || output == nullptr || outputSize < sizeof(DWORD)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD irq = 0;
    // Copied bytewise because the caller's buffer need not be aligned for a DWORD; the output is
    // written the same way.
    std::memcpy(&irq, input, sizeof(irq));
    const DWORD sysIntr = InterruptController::Instance().RequestSysIntr(irq);
    // The controller returns 0 when it can give no number. The output buffer and the byte count
    // are then left untouched.
    if (sysIntr == 0) return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(output, &sysIntr, sizeof(sysIntr));
    if (bytesReturned != nullptr) *bytesReturned = sizeof(sysIntr);
    return TRUE;
}

BOOL GetDeviceIdentifier(LPVOID output, DWORD outputSize, LPDWORD bytesReturned) {
    if (output == nullptr || outputSize < sizeof(DeviceId)) return Fail(ERROR_INVALID_PARAMETER);
    // GetDeviceId returns a copy made under the lock, so the caller's buffer is written with no
    // lock held.
    const DeviceId id = GetDeviceId();
    std::memcpy(output, id.data(), id.size());
    if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(id.size());
    return TRUE;
}

BOOL RouteGpioIrq(LPVOID input, DWORD inputSize, LPDWORD bytesReturned) {
    if (input == nullptr || inputSize < 2 * sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
    DWORD words[2] = {};
    std::memcpy(words, input, sizeof(words));
    std::function<bool(std::uint32_t, std::uint32_t)> handler;
    {
        KernelState& state = State();
        sim::MutexLock lock(state.mutex);
        state.gpioRoutes.push_back(GpioIrqRoute{words[0], words[1]});
        handler = state.gpioRouteHandler;
    }
    // The handler (a test's, or else the simulated board's) runs outside the lock: it may attach
    // lines and devices.
    const bool routed = handler ? handler(words[0], words[1]) : sim::RouteGpioIrqRequest(words[0], words[1]);
    if (!routed) return Fail(ERROR_GEN_FAILURE);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return TRUE;
}

}  // namespace

DeviceId DefaultDeviceId() {
    // Bytes 0-7: platform and board revision; bytes 8-15: the printable serial number that the
    // device name is built from.
    return DeviceId{'T', 'V', 'H', '1', 0x00, 0x02, 0x01, 0x00, 'A', '7', 'K', '3', '0', '2', '1', '9'};
}

void SetDeviceId(const DeviceId& id) {
    KernelState& state = State();
    sim::MutexLock lock(state.mutex);
    state.deviceId = id;
}

DeviceId GetDeviceId() {
    KernelState& state = State();
    sim::MutexLock lock(state.mutex);
    return state.deviceId;
}

void SetGpioIrqRouteHandler(std::function<bool(std::uint32_t gpio, std::uint32_t mode)> handler) {
    KernelState& state = State();
    sim::MutexLock lock(state.mutex);
    state.gpioRouteHandler = std::move(handler);
}

std::vector<GpioIrqRoute> GpioIrqRoutes() {
    KernelState& state = State();
    sim::MutexLock lock(state.mutex);
    return state.gpioRoutes;
}

}  // namespace host

BOOL KernelIoControl(DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                     LPDWORD bytesReturned) {
    // Checked before the dispatch, so an injected failure has no side effects: no interrupt number
    // is used up and no route is recorded.
    if (host::ShouldFail(host::Fault::KernelIoControl, code)) return host::Fail(ERROR_GEN_FAILURE);
    switch (code) {
        case IOCTL_HAL_REQUEST_SYSINTR:
            return host::RequestSysIntr(input, inputSize, output, outputSize, bytesReturned);
        case IOCTL_HAL_GET_DEVICEID:
            return host::GetDeviceIdentifier(output, outputSize, bytesReturned);
        case IOCTL_HAL_GPIO_IRQ_ROUTE:
            return host::RouteGpioIrq(input, inputSize, bytesReturned);
        default:
            return host::Fail(ERROR_NOT_SUPPORTED);
    }
}
