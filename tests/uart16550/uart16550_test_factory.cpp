// The port factory of the 16550 tests: a generic 16550 port for every device array index.
#include <new>

#include "driver/hardware/hardware_object.h"
#include "driver/uart16550/uart16550_port.h"

UartPort* CreatePortObject(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject,
                           DWORD deviceArrayIndex) {
    (void)deviceArrayIndex;
    Uart16550Port* port = new (std::nothrow) Uart16550Port(activeKeyPath, portDevice, hardwareObject);
    if (port == nullptr) {
        return nullptr;
    }
    if (port->Init() != TRUE) {
        port->Shutdown();  // nothing may still run in the object when it goes
        delete port;
        return nullptr;
    }
    return port;
}
