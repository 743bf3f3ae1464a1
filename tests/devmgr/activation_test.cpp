// Loading the driver module and activating the registry's ports.
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "host/strings_util.h"
#include "tests/devmgr/handheld_fixture.h"
#include "tests/support/death_tests.h"

namespace devmgr_test {
namespace {

using devmgr::DeviceManager;

struct DllNameCase {
    const char16_t* dll;
    const char* module;  // expected file in the module folder, or null when refused
};

class ModulePathTest : public ::testing::TestWithParam<DllNameCase> {};

// A refused name must fail with this very reason, so that a refusal on other grounds does not
// pass; an accepted one must give the complete path, folder included.
TEST_P(ModulePathTest, OnlyPlainModuleNamesMapIntoTheModuleFolder) {
    std::string path, error;
    bool ok = DeviceManager::Instance().ModulePathFor(GetParam().dll, &path, &error);
    if (GetParam().module == nullptr) {
        EXPECT_FALSE(ok) << path;
        EXPECT_NE(error.find("not a plain module name"), std::string::npos) << error;
    } else {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(path, DeviceManager::Instance().ModuleFolder() + "/" + GetParam().module);
    }
}

// The accepted names show the mapping: the extension is matched in either case and dropped, the
// rest keeps its spelling, and "lib" and ".so" are put around it. The refused ones cover both
// kinds of path separator, a drive, other or missing extensions, an empty stem, blanks, a second
// dot and a character after the extension.
const DllNameCase kDllNames[] = {
    {u"Tevo_Serial.dll", "libTevo_Serial.so"},
    {u"Tevo_Serial.DLL", "libTevo_Serial.so"},
    {u"../x.dll", nullptr},
    {u"..\\x.dll", nullptr},
    {u"a/b.dll", nullptr},
    {u"a\\b.dll", nullptr},
    {u"/abs/x.dll", nullptr},
    {u"C:\\x.dll", nullptr},
    {u"\\Windows\\x.dll", nullptr},
    {u"x.so", nullptr},
    {u"libTevo_Serial.so", nullptr},
    {u"x", nullptr},
    {u".dll", nullptr},
    {u"", nullptr},
    {u"x .dll", nullptr},
    {u"x..dll", nullptr},
    {u"x.dll\u00e9", nullptr},
};

// Cases are named by index, because the DLL names hold characters that gtest does not allow in
// test names.
INSTANTIATE_TEST_SUITE_P(Names, ModulePathTest, ::testing::ValuesIn(kDllNames),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A stat result of 0 means the file exists. Finding both libraries shows that the default folder
// holds the device manager and the driver side by side.
TEST(ModuleFolderTest, DefaultsToTheDeviceManagersOwnFolderWhereTheDriverIs) {
    std::string folder = DeviceManager::Instance().ModuleFolder();
    struct stat st {};
    EXPECT_EQ(stat((folder + "/libTevo_Serial.so").c_str(), &st), 0) << folder;
    EXPECT_EQ(stat((folder + "/libtevo_devmgr.so").c_str(), &st), 0) << folder;
}

class ActivationTest : public HandheldTest {};

TEST_F(ActivationTest, DefaultHandheldComesUpAsCom1ToCom5WithActiveKeys) {
    ASSERT_EQ(activation_.size(), 5u) << "the GPS settings key has no \"Dll\" and is skipped silently";
    std::set<std::u16string> names, activePaths;
    for (const auto& result : activation_) {
        EXPECT_TRUE(result.activated) << host::Utf8(result.name) << ": " << result.reason;
        // A set makes the order of activation irrelevant; together with the count of five, a name
        // that came up twice would still be noticed.
        names.insert(result.name);
    }
    EXPECT_EQ(names, (std::set<std::u16string>{u"COM1:", u"COM2:", u"COM3:", u"COM4:", u"COM5:"}));
    auto ports = DeviceManager::Instance().Ports();
    ASSERT_EQ(ports.size(), 5u);
    for (const auto& port : ports) {
        activePaths.insert(port.activeKeyPath);
        // The active key has to lead back to the settings key and the name of the same port, not
        // just exist.
        EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, port.activeKeyPath, u"Key"), port.deviceKeyPath);
        EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, port.activeKeyPath, u"Name"), port.name);
        EXPECT_EQ(port.name, PortName(static_cast<int>(port.index)));
        EXPECT_NE(port.deviceContext, 0u);
    }
    // Two ports sharing one active key would make this set smaller than five.
    EXPECT_EQ(activePaths.size(), 5u);
    // The board ports asked the kernel for their system interrupts and wrote them back.
    for (int com : {1, 2, 3}) {
        // Appends the digit to the name, 1 giving COM1; this works for single-digit ports only.
        auto sysIntr = host::RegGetDword(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\COM" + std::u16string(1, u'0' + com),
                                         u"SysIntr");
        ASSERT_TRUE(sysIntr.has_value()) << com;
        EXPECT_GE(*sysIntr, 80u);
    }
}

TEST_F(ActivationTest, AnActivePortCannotBeActivatedTwice) {
    devmgr::ActivationResult result;
    EXPECT_FALSE(DeviceManager::Instance().Activate(u"Drivers\\BuiltIn\\COM4", &result));
    EXPECT_NE(result.reason.find("already active"), std::string::npos) << result.reason;
    // The refused second activation must neither add a port nor take down the running one.
    EXPECT_EQ(DeviceManager::Instance().Ports().size(), 5u);
}

TEST_F(ActivationTest, DeactivateRemovesActiveKeysAndPorts) {
    // Taken before the deactivation, since the list is empty afterwards and the key paths to check
    // would be lost.
    auto ports = DeviceManager::Instance().Ports();
    // Left open across the deactivation on purpose: the old handle must become invalid, whereas
    // opening the name again reports that there is no such port.
    HANDLE h = Open(4);
    DeviceManager::Instance().DeactivateAll();
    for (const auto& port : ports) EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, port.activeKeyPath));
    EXPECT_TRUE(DeviceManager::Instance().Ports().empty());
    DWORD modem = 0;
    EXPECT_FALSE(GetCommModemStatus(h, &modem));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CreateFileW(u"COM4:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Entries that must not come up, beside the default handheld's ports.
struct BadEntryCase {
    const char* name;
    std::vector<std::pair<const char16_t*, const char16_t*>> strings;
    std::vector<std::pair<const char16_t*, DWORD>> dwords;
    // Only a part of the reported reason, looked up with find.
    const char* reason;
};

class BadEntryTest : public HandheldTest, public ::testing::WithParamInterface<BadEntryCase> {
protected:
    // The entry has to be in the registry before the ports are activated, so that it takes part in
    // the same run as the default ones.
    void Wire(sim::Handheld&) override {
        for (const auto& [name, value] : GetParam().strings) host::RegSetString(HKEY_LOCAL_MACHINE, kKey, name, value);
        for (const auto& [name, value] : GetParam().dwords) host::RegSetDword(HKEY_LOCAL_MACHINE, kKey, name, value);
    }
    static constexpr char16_t kKey[] = u"Drivers\\BuiltIn\\Extra";
};

TEST_P(BadEntryTest, IsReportedAndLeavesNoActiveKey) {
    // Stays null when the entry was not reported at all, which is asserted before it is used. It
    // points into activation_, which must not change meanwhile.
    const devmgr::ActivationResult* extra = nullptr;
    size_t running = 0;
    for (const auto& result : activation_) {
        if (result.deviceKeyPath == kKey) extra = &result;
        if (result.activated) ++running;
    }
    EXPECT_EQ(running, 5u) << "the default ports still come up";
    ASSERT_NE(extra, nullptr);
    EXPECT_FALSE(extra->activated);
    EXPECT_NE(extra->reason.find(GetParam().reason), std::string::npos) << extra->reason;
    for (const auto& port : DeviceManager::Instance().Ports()) EXPECT_NE(port.deviceKeyPath, kKey);
    // Only the five running ports hold active keys.
    size_t activeKeys = 0;
    // Looks at Drivers\Active\01 to 09, so a key left behind by the sixth entry would be counted
    // beside the five.
    for (int n = 1; n <= 9; ++n)
        if (host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\0" + std::u16string(1, u'0' + n))) ++activeKeys;
    EXPECT_EQ(activeKeys, 5u);
}

// The cases are refused for different reasons: the module name, loading, the entry points, the
// index, a name in use and COM_Init. Index 7 is free among COM1 to COM5, so the port name itself
// is no obstacle; only SameNameAsCom4 clashes deliberately.
const BadEntryCase kBadEntries[] = {
    {"PathInDll", {{u"Dll", u"../Tevo_Serial.dll"}, {u"Prefix", u"COM"}}, {{u"Index", 7}}, "not a plain module name"},
    {"AbsoluteDll", {{u"Dll", u"C:\\Windows\\Tevo_Serial.dll"}, {u"Prefix", u"COM"}}, {{u"Index", 7}},
     "not a plain module name"},
    {"MissingModule", {{u"Dll", u"No_Such_Driver.dll"}, {u"Prefix", u"COM"}}, {{u"Index", 7}}, "cannot load"},
    // A library that is not a driver: found in the folder, refused for its missing entry points.
    {"NotADriver", {{u"Dll", u"tevo_sim.dll"}, {u"Prefix", u"COM"}}, {{u"Index", 7}}, "does not export COM_Init"},
    {"NoIndex", {{u"Dll", u"Tevo_Serial.dll"}, {u"Prefix", u"COM"}}, {}, "\"Index\""},
    {"SameNameAsCom4", {{u"Dll", u"Tevo_Serial.dll"}, {u"Prefix", u"COM"}}, {{u"Index", 4}}, "already active"},
    // The driver refuses a 16550 without a register window: its active key is removed again.
    {"InitFails", {{u"Dll", u"Tevo_Serial.dll"}, {u"Prefix", u"COM"}}, {{u"Index", 7}, {u"DeviceArrayIndex", 0}},
     "COM_Init failed"},
};

INSTANTIATE_TEST_SUITE_P(Entries, BadEntryTest, ::testing::ValuesIn(kBadEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// The GPS port's timing-pulse thread waits for its interrupt for good, also while the process
// ends: once the main thread has left, the threads still blocked end with the process, and that
// is no deadlock of the simulation. The end of a process is brief, so it is tried a few times.
TEST(ProcessEndTest, EndsCleanlyWhileTheTimingPulseThreadStillWaits) {
    // Must precede the first EXPECT_EXIT, as it prepares how the children of the death tests are
    // run.
    testsupport::UseCleanDeathTestChildren();
    for (int run = 0; run < 20; ++run) {
        // The statement runs in a child process, so its registry and handheld do not touch this
        // one. Exit code 3 means the registry file did not load and 4 that the activation failed;
        // only 0, after the teardown, passes.
        EXPECT_EXIT(
            {
                host::ClearRegistry();
                std::string error;
                if (!host::LoadRegFile(HandheldRegPath(), &error)) std::_Exit(3);
                auto hw = std::make_unique<sim::Handheld>();
                std::vector<devmgr::ActivationResult> results;
                if (!DeviceManager::Instance().ActivateAll(&results, &error)) std::_Exit(4);
                DeviceManager::Instance().DeactivateAll();
                hw->Teardown();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "run " << run;
    }
}

}  // namespace
}  // namespace devmgr_test
