// A device file: the handle an application gets from CreateFileW on a port. Closing it pre-closes
// the driver's handle, waits until no call of this handle is still inside the driver, then closes
// it, so the driver never sees a call on a released handle.
#pragma once

#include <mutex>
#include <vector>

#include "devmgr/device_manager.h"
#include "host/handle_table.h"
#include "sim/clock_wait.h"

namespace devmgr {

class DeviceFile : public host::HandleObject {
public:
    DeviceFile(const ActivePort& port, DWORD_PTR openContext, DWORD access, DWORD processId);
    ~DeviceFile() override;

    BOOL OnClose() override;

    // Brackets a call into the driver; Enter fails once the file is closing.
    bool Enter();
    void Leave();

    const ActivePort port;
    const DWORD_PTR openContext;
    const DWORD access;
    const DWORD processId;

    // Every open device file, for process exit and for shutdown.
    static std::vector<HANDLE> OpenFiles();

private:
    std::mutex mutex_;
    sim::ClockCondition idle_;
    unsigned inFlight_ = 0;
    bool closing_ = false;
};

// Registers the device file's handle so OpenFiles can list it.
void TrackDeviceFile(HANDLE handle, DeviceFile* file);

}  // namespace devmgr
