#include "devmgr/device_file.h"

#include <algorithm>
#include <chrono>

namespace devmgr {

namespace {
std::mutex g_filesMutex;
std::vector<std::pair<HANDLE, DeviceFile*>>& Files() {
    static auto* files = new std::vector<std::pair<HANDLE, DeviceFile*>>();
    return *files;
}
}  // namespace

DeviceFile::DeviceFile(const ActivePort& port, DWORD_PTR openContext, DWORD access, DWORD processId)
    : port(port), openContext(openContext), access(access), processId(processId) {}

DeviceFile::~DeviceFile() = default;

bool DeviceFile::Enter() {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    ++inFlight_;
    return true;
}

void DeviceFile::Leave() {
    std::lock_guard lock(mutex_);
    if (--inFlight_ == 0) idle_.NotifyAll();
}

BOOL DeviceFile::OnClose() {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return TRUE;
        closing_ = true;
    }
    {
        std::lock_guard lock(g_filesMutex);
        auto& files = Files();
        files.erase(std::remove_if(files.begin(), files.end(), [this](const auto& e) { return e.second == this; }),
                    files.end());
    }
    // Wake every call blocked on this handle, then wait for them to leave the driver. A call that
    // had passed Enter but not yet reached the driver when the pre-close ran starts afresh inside
    // (a read clears its abort flag on entry) and would block for good: pre-close again until every
    // call has left. A pre-close changes nothing for calls that already returned.
    port.module->preClose(openContext);
    {
        std::unique_lock lock(mutex_);
        while (!idle_.WaitFor(lock, std::chrono::milliseconds(20), [this] { return inFlight_ == 0; },
                              "closing a device file")) {
            lock.unlock();
            port.module->preClose(openContext);
            lock.lock();
        }
    }
    return port.module->close(openContext);
}

void TrackDeviceFile(HANDLE handle, DeviceFile* file) {
    std::lock_guard lock(g_filesMutex);
    Files().emplace_back(handle, file);
}

std::vector<HANDLE> DeviceFile::OpenFiles() {
    std::lock_guard lock(g_filesMutex);
    std::vector<HANDLE> handles;
    for (const auto& entry : Files()) handles.push_back(entry.first);
    return handles;
}

}  // namespace devmgr
