/*
 * Picks the port class for a device array index, builds the object and runs its Init. The caller
 * gets either a fully initialised port or null, never a half-built one.
 */
#include "driver/board/four_wire_port.h"
#include "driver/board/gps_port.h"
#include "driver/board/rs232_port.h"
#include "driver/hardware/hardware_object.h"

namespace {

constexpr DWORD kRs232Index = 128;
constexpr DWORD kFourWireIndex = 129;
constexpr DWORD kGpsIndex = 130;

}  // namespace

UartPort* CreatePortObject(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject,
                           DWORD deviceArrayIndex) {
    UartPort* port = nullptr;
    switch (deviceArrayIndex) {
        case kRs232Index:
            port = new (std::nothrow) Rs232Port(activeKeyPath, portDevice, hardwareObject);
            break;
        case kFourWireIndex:
            port = new (std::nothrow) FourWirePort(activeKeyPath, portDevice, hardwareObject);
            break;
        case kGpsIndex:
            port = new (std::nothrow) GpsPort(activeKeyPath, portDevice, hardwareObject);
            break;
        default:
            // Indexes other than 128 to 130 get the plain 16550 port without board extras.
            port = new (std::nothrow) Uart16550Port(activeKeyPath, portDevice, hardwareObject);
            break;
    }
    if (port == nullptr) return nullptr;
    // Init must return exactly TRUE. On failure hardwareObject is not freed here; OpsInit does
    // that when it sees null.
    if (port->Init() == TRUE) return port;
    // Stop the threads before any resource of the half-built port is released.
    port->Shutdown();
    delete port;
    return nullptr;
}
