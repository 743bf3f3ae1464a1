#include "devmgr/device_manager.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "devmgr/comm_api.h"
#include "devmgr/device_file.h"
#include "devmgr/registry_values.h"
#include "host/strings_util.h"

namespace devmgr {

namespace {

constexpr char16_t kBuiltInPath[] = u"Drivers\\BuiltIn";
constexpr char16_t kActiveRoot[] = u"Drivers\\Active";

// Set separately for each thread; zero means unset, and CurrentProcess then falls back to the real
// process.
thread_local DWORD t_processId = 0;

// The registry wants a size in bytes that includes the terminator: "COM1:" is (5 + 1) * 2 = 12.
bool SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))) == static_cast<LONG>(ERROR_SUCCESS);
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, which makes com1: match COM1: without depending on the locale.
        auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Looks up the address of this very function to learn which file the code was loaded from, so that
// driver modules can be found beside it. Falls back to the current folder.
std::string ThisLibraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ThisLibraryFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Fn is deduced from the member to be filled, so each export is cast to its own signature. The
// error names the first missing export.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out, std::string* error) {
    *out = reinterpret_cast<Fn>(dlsym(library, name));
    if (*out == nullptr) {
        *error = std::string("driver module does not export ") + name;
        return false;
    }
    return true;
}

}  // namespace

DeviceManager& DeviceManager::Instance() {
    // Never deleted, so the manager stays usable while static objects are destroyed at exit.
    static DeviceManager* instance = new DeviceManager();
    return *instance;
}

void DeviceManager::SetModuleFolder(std::string folder) {
    std::lock_guard lock(mutex_);
    moduleFolder_ = std::move(folder);
}

// Takes mutex_, so Activate builds the module path before it locks the mutex itself.
std::string DeviceManager::ModuleFolder() const {
    std::lock_guard lock(mutex_);
    return moduleFolder_.empty() ? ThisLibraryFolder() : moduleFolder_;
}

// Turns the registry's module name into a library path: serial.dll becomes libserial.so in the
// module folder. Only letters, digits, '_', '-' and '.' are accepted; without a slash the name
// can't lead to another folder.
bool DeviceManager::ModulePathFor(const std::u16string& dllName, std::string* path, std::string* error) const {
    std::string name = host::Utf8(dllName);
    auto plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
    constexpr char kSuffix[] = ".dll";
    const size_t suffixLength = sizeof(kSuffix) - 1;
    // The name must be longer than the suffix, so ".dll" alone is refused. Case doesn't matter:
    // SERIAL.DLL passes and gives libSERIAL.so.
    bool hasSuffix = name.size() > suffixLength &&
                     strcasecmp(name.c_str() + name.size() - suffixLength, kSuffix) == 0;
    if (!plain || !hasSuffix || name.find("..") != std::string::npos) {
        *error = "\"Dll\"=\"" + name + "\" is not a plain module name";
        return false;
    }
    *path = ModuleFolder() + "/lib" + name.substr(0, name.size() - suffixLength) + ".so";
    return true;
}

// Activate calls this with mutex_ held, which guards modules_. Ports that name the same library
// share one DriverModule, so its DllMain is called once, on the first load.
const DriverModule* DeviceManager::LoadModule(const std::string& path, std::string* error) {
    for (const auto& module : modules_)
        if (module->path == path) return module.get();
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of a later call.
    // RTLD_LOCAL keeps the modules' symbols apart, as every driver exports the same COM_ names.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load " + path + ": " + (reason ? reason : "unknown error");
        return nullptr;
    }
    auto module = std::make_unique<DriverModule>();
    module->library = library;
    module->path = path;
    if (!Resolve(library, "COM_Init", &module->init, error) || !Resolve(library, "COM_Deinit", &module->deinit, error) ||
        !Resolve(library, "COM_PreDeinit", &module->preDeinit, error) ||
        !Resolve(library, "COM_Open", &module->open, error) ||
        !Resolve(library, "COM_PreClose", &module->preClose, error) ||
        !Resolve(library, "COM_Close", &module->close, error) || !Resolve(library, "COM_Read", &module->read, error) ||
        !Resolve(library, "COM_Write", &module->write, error) || !Resolve(library, "COM_Seek", &module->seek, error) ||
        !Resolve(library, "COM_IOControl", &module->ioControl, error) ||
        !Resolve(library, "COM_PowerUp", &module->powerUp, error) ||
        !Resolve(library, "COM_PowerDown", &module->powerDown, error) ||
        !Resolve(library, "DllMain", &module->dllMain, error)) {
        // Modules are never unloaded: a driver may have left threads running in them.
        return nullptr;
    }
    // Runs only once all exports are resolved, and before any port of this module is initialised.
    module->dllMain(library, DLL_PROCESS_ATTACH, nullptr);
    modules_.push_back(std::move(module));
    // The pointer stays valid when modules_ grows, since the list holds owning pointers and not
    // the objects; each ActivePort keeps such a pointer.
    return modules_.back().get();
}

// Fails only if the BuiltIn key can't be opened. A driver that doesn't start is reported in
// results and doesn't stop the others.
bool DeviceManager::ActivateAll(std::vector<ActivationResult>* results, std::string* error) {
    HKEY builtIn = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBuiltInPath, 0, 0, &builtIn) != static_cast<LONG>(ERROR_SUCCESS)) {
        *error = "the registry has no HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn key";
        return false;
    }
    // Collects all names before activating, so the key is closed again by the time driver code
    // runs.
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(builtIn, i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            static_cast<LONG>(ERROR_SUCCESS))
            break;
        names.emplace_back(name, chars);
    }
    RegCloseKey(builtIn);
    for (const auto& name : names) {
        ActivationResult result;
        bool isDriver = Activate(std::u16string(kBuiltInPath) + u"\\" + name, &result);
        // A key without "Dll" returns false with no reason and is left out; a driver entry that
        // failed has a reason and is listed.
        if (isDriver || !result.reason.empty()) results->push_back(result);
    }
    return true;
}

bool DeviceManager::Activate(const std::u16string& deviceKeyPath, ActivationResult* result) {
    result->deviceKeyPath = deviceKeyPath;
    HKEY deviceKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, deviceKeyPath.c_str(), 0, 0, &deviceKey) != static_cast<LONG>(ERROR_SUCCESS)) {
        result->reason = "no such key";
        return false;
    }
    const std::optional<std::u16string> dll = ReadString(deviceKey, u"Dll");
    const std::optional<std::u16string> prefix = ReadString(deviceKey, u"Prefix");
    const std::optional<DWORD> index = ReadDword(deviceKey, u"Index");
    const DWORD arrayIndex = ReadDword(deviceKey, u"DeviceArrayIndex").value_or(0);
    RegCloseKey(deviceKey);
    if (!dll) return false;  // not a driver entry (settings keys live here too)
    if (!prefix || !index) {
        result->reason = "missing \"Prefix\" or \"Index\"";
        return false;
    }
    result->name = *prefix + host::Utf16(std::to_string(*index)) + u":";

    std::string modulePath;
    std::string error;
    if (!ModulePathFor(*dll, &modulePath, &error)) {
        result->reason = error;
        return false;
    }
    const DriverModule* module;
    unsigned activeNumber;
    {
        std::lock_guard lock(mutex_);
        for (const auto& port : ports_) {
            if (EqualsIgnoreCase(port.name, result->name)) {
                result->reason = "a port of that name is already active";
                return false;
            }
        }
        module = LoadModule(modulePath, &error);
        activeNumber = nextActive_++;
    }
    if (module == nullptr) {
        result->reason = error;
        return false;
    }

    char number[8];
    std::snprintf(number, sizeof(number), "%02u", activeNumber);
    std::u16string activePath = std::u16string(kActiveRoot) + u"\\" + host::Utf16(number);
    HKEY activeKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, activePath.c_str(), 0, nullptr, 0, 0, nullptr, &activeKey, nullptr) !=
        static_cast<LONG>(ERROR_SUCCESS)) {
        result->reason = "cannot create the active key";
        return false;
    }
    SetString(activeKey, u"Key", deviceKeyPath);
    SetString(activeKey, u"Name", result->name);
    RegCloseKey(activeKey);

    DWORD_PTR context = module->init(activePath.c_str(), nullptr);
    if (context == 0) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, activePath.c_str());
        result->reason = "COM_Init failed";
        return false;
    }
    ActivePort port;
    port.name = result->name;
    port.deviceKeyPath = deviceKeyPath;
    port.activeKeyPath = activePath;
    port.index = *index;
    port.deviceArrayIndex = arrayIndex;
    port.deviceContext = context;
    port.module = module;
    {
        std::lock_guard lock(mutex_);
        ports_.push_back(port);
    }
    result->activated = true;
    return true;
}

void DeviceManager::DeactivateAll() {
    // Files go first, as each close still calls the driver with its open context, which must
    // happen before the port is deinitialised.
    for (HANDLE file : DeviceFile::OpenFiles()) CloseHandle(file);
    std::vector<ActivePort> ports;
    {
        std::lock_guard lock(mutex_);
        // Empties the list under the lock, so new opens find no port, and then works on the local
        // copy without it.
        ports.swap(ports_);
    }
    // All ports get the pre-deinit notice before the first one is torn down.
    for (const auto& port : ports) port.module->preDeinit(port.deviceContext);
    for (const auto& port : ports) {
        port.module->deinit(port.deviceContext);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, port.activeKeyPath.c_str());
    }
}

// Returns a copy, so callers such as Suspend and Resume can call drivers without holding the lock.
std::vector<ActivePort> DeviceManager::Ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
}

bool DeviceManager::FindPort(const std::u16string& name, ActivePort* port) const {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : ports_) {
        if (EqualsIgnoreCase(candidate.name, name)) {
            *port = candidate;
            return true;
        }
    }
    return false;
}

void DeviceManager::Suspend() {
    for (const auto& port : Ports()) port.module->powerDown(port.deviceContext);
}

void DeviceManager::Resume() {
    for (const auto& port : Ports()) port.module->powerUp(port.deviceContext);
}

// Sets the power state through the same path as an application, with an open limited to
// DEVACCESS_BUSNAMESPACE. The capabilities query only tests whether the driver handles power
// requests; its data isn't used. Returns -1 if the open or either control fails.
int DeviceManager::RequestDevicePower(const std::u16string& name, CEDEVICE_POWER_STATE state) {
    HANDLE file = CreateFileW(name.c_str(), DEVACCESS_BUSNAMESPACE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    POWER_CAPABILITIES capabilities{};
    DWORD returned = 0;
    int reached = -1;
    if (DeviceIoControl(file, IOCTL_POWER_CAPABILITIES, nullptr, 0, &capabilities, sizeof(capabilities), &returned,
                        nullptr)) {
        // Passed as the output buffer, so the driver can write back the state it chose: if it
        // answers 2 to a request for 1, the result is 2.
        DWORD value = static_cast<DWORD>(state);
        if (DeviceIoControl(file, IOCTL_POWER_SET, nullptr, 0, &value, sizeof(value), &returned, nullptr))
            reached = static_cast<int>(value);
    }
    CloseHandle(file);
    return reached;
}

void DeviceManager::SetCurrentProcess(DWORD processId) { t_processId = processId; }

DWORD DeviceManager::CurrentProcess() { return t_processId != 0 ? t_processId : GetCurrentProcessId(); }

// Tells the driver about each file the ended process had opened; it doesn't close them.
void DeviceManager::NotifyProcessExit(DWORD processId) {
    for (HANDLE handle : DeviceFile::OpenFiles()) {
        host::HandleRef ref(handle);
        auto* file = ref.as<DeviceFile>();
        // The handle may have been closed since the list was copied, so the lookup can fail. Enter
        // comes last in the test so that files of other processes are skipped without needing a
        // Leave.
        if (file == nullptr || file->processId != processId || !file->Enter()) continue;
        DEVICE_PSL_NOTIFY notify{sizeof(DEVICE_PSL_NOTIFY), DLL_PROCESS_EXITING, processId, GetCurrentThreadId()};
        file->port.module->ioControl(file->openContext, IOCTL_PSL_NOTIFY, reinterpret_cast<PBYTE>(&notify),
                                     sizeof(notify), nullptr, 0, nullptr);
        file->Leave();
    }
}

}  // namespace devmgr
