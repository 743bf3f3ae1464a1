// DDKReg_GetIsrInfo and DDKReg_GetWindowInfo over device keys.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "host/registry_access.h"

namespace {

// Every helper below writes to this one key, and Open() opens the same path.
const std::u16string kKey = u"Drivers\\BuiltIn\\Probe";

class DeviceKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Values left by an earlier case would otherwise be parsed together with those of the
        // current one.
        host::ClearRegistry();
        host::RegSetDword(HKEY_LOCAL_MACHINE, kKey, u"Index", 9);  // the key exists
    }
    void TearDown() override {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // Opens the key on first use and returns the same handle afterwards, so a test may call it
    // repeatedly and TearDown closes it once.
    HKEY Open() {
        if (key_ == nullptr) {
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, 0, &key_), ERROR_SUCCESS);
        }
        return key_;
    }
    HKEY key_ = nullptr;
};

// These three helpers write by path instead of through an open handle, so a case can set its
// values before Open() is called. They differ in the registry type they store, which the parser
// checks as well as the value.
void Dword(const char16_t* name, DWORD value) { host::RegSetDword(HKEY_LOCAL_MACHINE, kKey, name, value); }
void Text(const char16_t* name, const std::u16string& value) {
    host::RegSetString(HKEY_LOCAL_MACHINE, kKey, name, value);
}
void List(const char16_t* name, const std::vector<std::u16string>& values) {
    host::RegSetMultiString(HKEY_LOCAL_MACHINE, kKey, name, values);
}

// ---- Window information ----

struct WindowCase {
    const char* name;
    // Writes the registry values of the case; it runs inside the test body, after SetUp has
    // cleared the registry.
    std::function<void()> setUp;
    // For any result other than ERROR_SUCCESS the fields below are not compared, so refused cases
    // just give zeros and empty lists.
    DWORD result;
    DWORD interfaceType;
    DWORD busNumber;
    std::vector<DEVICEWINDOW> io;
    std::vector<DEVICEWINDOW> memory;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowInfo : public DeviceKeyTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowInfo, ParsesTheDeviceKey) {
    const WindowCase& c = GetParam();
    c.setUp();
    DDKWINDOWINFO info;
    // Fills the record with a pattern, so that fields the parser leaves alone can be recognised,
    // such as a bus number of 0xABABABAB.
    std::memset(&info, 0xAB, sizeof(info));
    // Must follow the fill, because a record with the wrong size is refused before anything is
    // parsed.
    info.cbSize = sizeof(info);
    ASSERT_EQ(DDKReg_GetWindowInfo(Open(), &info), c.result);
    if (c.result != ERROR_SUCCESS) {
        EXPECT_EQ(info.dwBusNumber, 0xABABABABu) << "a refused record is left alone";
        return;
    }
    EXPECT_EQ(info.cbSize, sizeof(info));
    EXPECT_EQ(info.dwInterfaceType, c.interfaceType);
    EXPECT_EQ(info.dwBusNumber, c.busNumber);
    // Asserted rather than expected: the loop below indexes the record's fixed array and should
    // run only when the counts agree.
    ASSERT_EQ(info.dwNumIoWindows, c.io.size());
    for (std::size_t i = 0; i < c.io.size(); ++i) {
        EXPECT_EQ(info.ioWindows[i].dwBase, c.io[i].dwBase) << i;
        EXPECT_EQ(info.ioWindows[i].dwLen, c.io[i].dwLen) << i;
    }
    ASSERT_EQ(info.dwNumMemWindows, c.memory.size());
    for (std::size_t i = 0; i < c.memory.size(); ++i) {
        EXPECT_EQ(info.memWindows[i].dwBase, c.memory[i].dwBase) << i;
        EXPECT_EQ(info.memWindows[i].dwLen, c.memory[i].dwLen) << i;
    }
}

// The interface type reported when the key does not give one. A missing bus number is reported as
// 0 instead.
constexpr DWORD kUndefined = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowInfo,
    ::testing::Values(
        WindowCase{"NothingDescribed", [] {}, ERROR_SUCCESS, kUndefined, 0, {}, {}},
        WindowCase{"SingleIoWindow",
                   [] {
                       // A DWORD base with a DWORD length describes exactly one window.
                       Dword(u"IoBase", 0x3F8);
                       Dword(u"IoLen", 8);
                   },
                   ERROR_SUCCESS, kUndefined, 0, {{0x3F8, 8}}, {}},
        WindowCase{"IsaInterfaceAndBusNumber",
                   [] {
                       Dword(u"InterfaceType", 1);
                       Dword(u"BusNumber", 2);
                       Dword(u"IoBase", 0x2F8);
                       Dword(u"IoLen", 8);
                   },
                   ERROR_SUCCESS, 1, 2, {{0x2F8, 8}}, {}},
        WindowCase{"SingleMemoryWindow",
                   [] {
                       Dword(u"MemBase", 0x40100000);
                       Dword(u"MemLen", 0x30);
                   },
                   ERROR_SUCCESS, kUndefined, 0, {}, {{0x40100000, 0x30}}},
        WindowCase{"MultiStringIoWindows",
                   [] {
                       // List entries are read as hexadecimal, in either letter case and with or
                       // without 0x. The length "10" therefore means 0x10, or 16 bytes, and not
                       // ten.
                       List(u"IoBase", {u"3F8", u"2f8", u"0x3E8"});
                       List(u"IoLen", {u"8", u"8", u"10"});
                   },
                   ERROR_SUCCESS, kUndefined, 0, {{0x3F8, 8}, {0x2F8, 8}, {0x3E8, 0x10}}, {}},
        WindowCase{"MultiStringMemoryAndDwordIo",
                   [] {
                       // Memory and I/O windows are read independently, so one may be a list while
                       // the other is a plain DWORD.
                       List(u"MemBase", {u"40100000", u"40200000"});
                       List(u"MemLen", {u"30", u"30"});
                       Dword(u"IoBase", 0x10000000);
                       Dword(u"IoLen", 0x20);
                   },
                   ERROR_SUCCESS, kUndefined, 0, {{0x10000000, 0x20}}, {{0x40100000, 0x30}, {0x40200000, 0x30}}},
        WindowCase{"DwordBaseWithOneEntryList",
                   [] {
                       // Base and length need not have the same registry type, only the same
                       // number of entries: a DWORD counts as one.
                       Dword(u"MemBase", 0x40700000);
                       List(u"MemLen", {u"30"});
                   },
                   ERROR_SUCCESS, kUndefined, 0, {}, {{0x40700000, 0x30}}},
        WindowCase{"SixWindowsFit",
                   [] {
                       // Six windows fill the record's array; the case with seven below is refused
                       // as a whole, not cut down to six.
                       List(u"IoBase", {u"100", u"200", u"300", u"400", u"500", u"600"});
                       List(u"IoLen", {u"8", u"8", u"8", u"8", u"8", u"8"});
                   },
                   ERROR_SUCCESS, kUndefined, 0,
                   {{0x100, 8}, {0x200, 8}, {0x300, 8}, {0x400, 8}, {0x500, 8}, {0x600, 8}}, {}},
        WindowCase{"LengthWithoutBaseDescribesNothing", [] { Dword(u"IoLen", 8); }, ERROR_SUCCESS, kUndefined, 0,
                   {}, {}},
        WindowCase{"IoBaseWithoutLength", [] { Dword(u"IoBase", 0x3F8); }, ERROR_INVALID_DATA, 0, 0, {}, {}},
        WindowCase{"MemBaseWithoutLength", [] { List(u"MemBase", {u"40100000"}); }, ERROR_INVALID_DATA, 0, 0, {}, {}},
        WindowCase{"ListsOfDifferentLengths",
                   [] {
                       // Two bases against one length: the second window would have no size, so
                       // the key is refused.
                       List(u"IoBase", {u"3F8", u"2F8"});
                       List(u"IoLen", {u"8"});
                   },
                   ERROR_INVALID_DATA, 0, 0, {}, {}},
        WindowCase{"SevenWindows",
                   [] {
                       List(u"IoBase", {u"1", u"2", u"3", u"4", u"5", u"6", u"7"});
                       List(u"IoLen", {u"1", u"1", u"1", u"1", u"1", u"1", u"1"});
                   },
                   ERROR_INVALID_DATA, 0, 0, {}, {}},
        WindowCase{"NotHexadecimal",
                   [] {
                       // C is a hexadecimal digit but O is not. One bad entry refuses the whole
                       // key, even though the first window is valid.
                       List(u"IoBase", {u"3F8", u"COM1"});
                       List(u"IoLen", {u"8", u"8"});
                   },
                   ERROR_INVALID_DATA, 0, 0, {}, {}},
        WindowCase{"NumberTooWide",
                   [] {
                       // Nine digits need 33 bits. Dropping the top one would give 0x40100000, a
                       // believable address, so the value has to be refused and not truncated.
                       List(u"MemBase", {u"140100000"});
                       List(u"MemLen", {u"30"});
                   },
                   ERROR_INVALID_DATA, 0, 0, {}, {}},
        WindowCase{"InterfaceTypeAsText",
                   [] { Text(u"InterfaceType", u"1"); }, ERROR_INVALID_DATA, 0, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Interrupt information ----

struct IsrCase {
    const char* name;
    // Writes the registry values of the case, as in WindowCase.
    std::function<void()> setUp;
    DWORD result;
    DWORD irq;
    DWORD sysIntr;
    // Empty means that the key names no DLL; the same goes for the handler.
    std::u16string dll;
    std::u16string handler;
};

void PrintTo(const IsrCase& c, std::ostream* os) { *os << c.name; }

class IsrInfo : public DeviceKeyTest, public ::testing::WithParamInterface<IsrCase> {};

TEST_P(IsrInfo, ParsesTheDeviceKey) {
    const IsrCase& c = GetParam();
    c.setUp();
    DDKISRINFO info;
    // With this fill, a name the parser forgot to write would read as garbage instead of as an
    // empty string.
    std::memset(&info, 0xCD, sizeof(info));
    info.cbSize = sizeof(info);
    ASSERT_EQ(DDKReg_GetIsrInfo(Open(), &info), c.result);
    if (c.result != ERROR_SUCCESS) {
        EXPECT_EQ(info.dwIrq, 0xCDCDCDCDu) << "a refused record is left alone";
        return;
    }
    EXPECT_EQ(info.dwIrq, c.irq);
    EXPECT_EQ(info.dwSysintr, c.sysIntr);
    // Reads up to the terminator, so the parser has to terminate the name even when the key has
    // none.
    EXPECT_EQ(std::u16string(info.szIsrDll), c.dll);
    EXPECT_EQ(std::u16string(info.szIsrHandler), c.handler);
}

// Without an Irq value the result is IRQ_UNSPECIFIED, and a missing SysIntr gives 0. A name may
// have 63 characters, which with the terminator makes 64; a name of 64 is refused rather than
// shortened. Numbers stored as text or as a list are refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsrInfo,
    ::testing::Values(
        IsrCase{"NothingDescribed", [] {}, ERROR_SUCCESS, IRQ_UNSPECIFIED, 0, u"", u""},
        IsrCase{"IrqOnly", [] { Dword(u"Irq", 22); }, ERROR_SUCCESS, 22, 0, u"", u""},
        IsrCase{"IrqAndSysIntr",
                [] {
                    Dword(u"Irq", 4);
                    Dword(u"SysIntr", 20);
                },
                ERROR_SUCCESS, 4, 20, u"", u""},
        IsrCase{"InstallableIsr",
                [] {
                    Dword(u"Irq", 7);
                    Dword(u"SysIntr", 23);
                    Text(u"IsrDll", u"isr16550.dll");
                    Text(u"IsrHandler", u"ISRHandler");
                },
                ERROR_SUCCESS, 7, 23, u"isr16550.dll", u"ISRHandler"},
        IsrCase{"LongestNameFits", [] { Text(u"IsrDll", std::u16string(63, u'x')); }, ERROR_SUCCESS,
                IRQ_UNSPECIFIED, 0, std::u16string(63, u'x'), u""},
        IsrCase{"NameTooLong", [] { Text(u"IsrHandler", std::u16string(64, u'y')); }, ERROR_INVALID_DATA, 0, 0, {}, {}},
        IsrCase{"IrqAsText", [] { Text(u"Irq", u"22"); }, ERROR_INVALID_DATA, 0, 0, {}, {}},
        IsrCase{"SysIntrAsList", [] { List(u"SysIntr", {u"14"}); }, ERROR_INVALID_DATA, 0, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Argument checks ----

TEST_F(DeviceKeyTest, WrongRecordSizesAndNullArgumentsAreRefused) {
    // The key holds valid values for both functions, so a refusal below can only come from the
    // arguments.
    Dword(u"Irq", 22);
    Dword(u"IoBase", 0x3F8);
    Dword(u"IoLen", 8);
    // 115 and 117 lie on either side of the accepted 116: five DWORDs (20 bytes) and two arrays of
    // six 8-byte windows (96 bytes). 268 is the size of the other record, so a mix-up of the two
    // is caught.
    for (DWORD size : {0u, 1u, 115u, 117u, 268u}) {
        DDKWINDOWINFO windows{};
        windows.cbSize = size;
        EXPECT_EQ(DDKReg_GetWindowInfo(Open(), &windows), ERROR_INVALID_PARAMETER) << size;
        // The key describes one I/O window, so a count still at 0 shows that nothing was filled
        // in.
        EXPECT_EQ(windows.dwNumIoWindows, 0u) << size;
    }
    // Here 268 is accepted: three DWORDs (12 bytes) and two names of 64 two-byte characters (256
    // bytes). 116 is the window record's size.
    for (DWORD size : {0u, 116u, 267u, 269u}) {
        DDKISRINFO isr{};
        isr.cbSize = size;
        EXPECT_EQ(DDKReg_GetIsrInfo(Open(), &isr), ERROR_INVALID_PARAMETER) << size;
        EXPECT_EQ(isr.dwIrq, 0u) << size;
    }
    DDKWINDOWINFO windows{};
    // From here on the sizes are correct, leaving the null argument as the only reason to refuse.
    windows.cbSize = sizeof(windows);
    DDKISRINFO isr{};
    isr.cbSize = sizeof(isr);
    EXPECT_EQ(DDKReg_GetWindowInfo(nullptr, &windows), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DDKReg_GetIsrInfo(nullptr, &isr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DDKReg_GetWindowInfo(Open(), nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DDKReg_GetIsrInfo(Open(), nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
