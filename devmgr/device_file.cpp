#include "devmgr/device_file.h"

#include <algorithm>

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
    if (--inFlight_ == 0) idle_.notify_all();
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
    // Wake every call blocked on this handle, then wait for them to leave the driver.
    port.module->preClose(openContext);
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return inFlight_ == 0; });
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
