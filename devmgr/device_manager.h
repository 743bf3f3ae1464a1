// The device manager: loads the driver module, activates the ports the registry lists, names them
// COMn:, and hands out device files to applications. Also simulates what the system does to
// drivers: process exit, suspend and resume, and the power manager's requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/platform.h"

namespace devmgr {

struct DriverModule {
    void* library = nullptr;
    std::string path;
    COM_InitFn init = nullptr;
    COM_DeinitFn deinit = nullptr;
    COM_PreDeinitFn preDeinit = nullptr;
    COM_OpenFn open = nullptr;
    COM_PreCloseFn preClose = nullptr;
    COM_CloseFn close = nullptr;
    COM_ReadFn read = nullptr;
    COM_WriteFn write = nullptr;
    COM_SeekFn seek = nullptr;
    COM_IOControlFn ioControl = nullptr;
    COM_PowerFn powerUp = nullptr;
    COM_PowerFn powerDown = nullptr;
    DllMainFn dllMain = nullptr;
};

struct ActivePort {
    std::u16string name;           // "COM1:"
    std::u16string deviceKeyPath;  // "Drivers\BuiltIn\COM1"
    std::u16string activeKeyPath;  // "Drivers\Active\01"
    DWORD index = 0;
    DWORD deviceArrayIndex = 0;
    DWORD_PTR deviceContext = 0;
    const DriverModule* module = nullptr;
};

// What happened to one registry entry at activation.
struct ActivationResult {
    std::u16string deviceKeyPath;
    std::u16string name;
    bool activated = false;
    std::string reason;  // why not, when it was not
};

class DeviceManager {
public:
    static DeviceManager& Instance();

    // Folder the driver modules are loaded from: the device manager's own folder unless set.
    void SetModuleFolder(std::string folder);
    std::string ModuleFolder() const;

    // Maps a registry "Dll" name to the module file in the module folder; false for anything that
    // is not a plain module name.
    bool ModulePathFor(const std::u16string& dllName, std::string* path, std::string* error) const;

    // Activates every key under HKEY_LOCAL_MACHINE\Drivers\BuiltIn whose "Dll" names a module.
    // Returns false only when nothing could be tried (no BuiltIn key); per-port outcomes are listed.
    bool ActivateAll(std::vector<ActivationResult>* results, std::string* error);
    // Activates one device key ("Drivers\BuiltIn\COM1").
    bool Activate(const std::u16string& deviceKeyPath, ActivationResult* result);
    // COM_PreDeinit then COM_Deinit for every port, after every open device file is closed.
    void DeactivateAll();

    std::vector<ActivePort> Ports() const;
    bool FindPort(const std::u16string& name, ActivePort* port) const;

    // System suspend and resume: COM_PowerDown / COM_PowerUp on every port.
    void Suspend();
    void Resume();

    // The power manager's sequence on a port: a bus-namespace open, IOCTL_POWER_CAPABILITIES, then
    // IOCTL_POWER_SET with the state; returns the state the driver reports, or -1 on failure.
    int RequestDevicePower(const std::u16string& name, CEDEVICE_POWER_STATE state);

    // Simulated processes: device files remember the process of the thread that opened them.
    static void SetCurrentProcess(DWORD processId);  // for the calling thread
    static DWORD CurrentProcess();
    // Sends IOCTL_PSL_NOTIFY (process exiting) to every device file of that process.
    void NotifyProcessExit(DWORD processId);

private:
    DeviceManager() = default;
    const DriverModule* LoadModule(const std::string& path, std::string* error);

    mutable std::mutex mutex_;
    std::string moduleFolder_;
    std::vector<std::unique_ptr<DriverModule>> modules_;
    std::vector<ActivePort> ports_;
    unsigned nextActive_ = 1;
};

}  // namespace devmgr
