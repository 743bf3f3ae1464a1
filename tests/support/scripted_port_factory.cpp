// The port factory for tests that run the port manager over the scriptable test port: every device
// array index gets a TestPort. Linked instead of the board's factory.
#include <functional>
#include <mutex>
#include <new>

#include "driver/hardware/hardware_object.h"
#include "tests/support/scripted_port.h"

namespace testsupport {

namespace {

std::mutex& SetupMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(TestPort&)>& Setup() {
    static std::function<void(TestPort&)> setup;
    return setup;
}

}  // namespace

void SetPortSetup(std::function<void(TestPort&)> setup) {
    std::lock_guard<std::mutex> lock(SetupMutex());
    Setup() = std::move(setup);
}

}  // namespace testsupport

UartPort* CreatePortObject(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject,
                           DWORD deviceArrayIndex) {
    using testsupport::TestPort;
    TestPort* port = new (std::nothrow) TestPort(activeKeyPath, portDevice, hardwareObject);
    if (port == nullptr) return nullptr;
    port->createdIndex = deviceArrayIndex;
    std::function<void(TestPort&)> setup;
    {
        std::lock_guard<std::mutex> lock(testsupport::SetupMutex());
        setup = testsupport::Setup();
    }
    if (setup) setup(*port);
    if (port->Init() != TRUE) {
        port->Shutdown();
        delete port;
        return nullptr;
    }
    return port;
}
