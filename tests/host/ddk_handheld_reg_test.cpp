// The default handheld registry loads, and every port key describes what its port class reads:
// windows and interrupts that parse and do not overlap, and the fixed keys of the GPS and
// desktop-connection settings.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/interrupts.h"
#include "host/hardware_host.h"
#include "host/reg_file.h"
#include "host/registry_access.h"

namespace {

// One row of expected values for a port key. The tests compare it with what the loaded registry
// yields, read both directly and through the DDKReg functions.
struct Port {
    const char16_t* name;
    DWORD index;
    DWORD arrayIndex;
    bool memoryWindow;  // MemBase/MemLen (board UART) or IoBase/IoLen (16550)
    DWORD base;
    DWORD length;
    DWORD irq;
    DWORD sysIntr;  // 0: requested by the driver at start-up
    // 1 is Isa, 0 is Internal, and 0xFFFFFFFF is the undefined type.
    DWORD interfaceType;
};

// These values are written out by hand and not taken from handheld.reg, so a change to a port
// there has to be repeated here.
const Port kPorts[] = {
    {u"COM1", 1, 128, true, 0x40100000, 0x30, 22, 0, 0xFFFFFFFFu},
    {u"COM2", 2, 130, true, 0x40700000, 0x30, 20, 0, 0xFFFFFFFFu},
    {u"COM3", 3, 129, true, 0x40200000, 0x30, 21, 0, 0xFFFFFFFFu},
    {u"COM4", 4, 0, false, 0x3F8, 8, 4, 20, 1},
    {u"COM5", 5, 1, false, 0x10000000, 0x20, 7, 23, 0},
};

std::u16string PortKey(const Port& port) { return std::u16string(u"Drivers\\BuiltIn\\") + port.name; }

// Loads the real configuration file from the source tree for each test. If it does not parse, the
// assertion in SetUp skips the test body and shows the loader's error.
class HandheldRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        host::ClearRegistry();
        std::string error;
        ASSERT_TRUE(host::LoadRegFile(TEVO_SOURCE_DIR "/config/handheld.reg", &error)) << error;
    }
};

TEST_F(HandheldRegistry, EveryPortKeyNamesTheDriverAndItsIndexes) {
    for (const Port& port : kPorts) {
        // Narrows the first four characters for the trace, so a port name needs at least four, all
        // of them ASCII.
        SCOPED_TRACE(std::string(port.name, port.name + 4));
        const std::u16string key = PortKey(port);
        // The getters return an optional, which is unequal to any plain value while empty. A
        // missing entry therefore fails the check just as a wrong one does.
        EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, key, u"Dll"), std::u16string(u"Tevo_Serial.dll"));
        EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, key, u"Prefix"), std::u16string(u"COM"));
        EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, key, u"Index"), port.index);
        EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, key, u"DeviceArrayIndex"), port.arrayIndex);
    }
}

TEST_F(HandheldRegistry, WindowsAndInterruptsParseAsThePortClassesReadThem) {
    for (const Port& port : kPorts) {
        SCOPED_TRACE(std::string(port.name, port.name + 4));
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, PortKey(port).c_str(), 0, 0, &key), ERROR_SUCCESS);
        // Parses the key with the DDKReg functions instead of reading single values, so the result
        // is checked in the form a port class gets it. Both structures need cbSize set before the
        // call.
        DDKWINDOWINFO windows{};
        windows.cbSize = sizeof(windows);
        ASSERT_EQ(DDKReg_GetWindowInfo(key, &windows), ERROR_SUCCESS);
        DDKISRINFO isr{};
        isr.cbSize = sizeof(isr);
        ASSERT_EQ(DDKReg_GetIsrInfo(key, &isr), ERROR_SUCCESS);
        RegCloseKey(key);

        EXPECT_EQ(windows.dwInterfaceType, port.interfaceType);
        // "RegStride" is optional: a key without it is taken as 4 for a memory window and 1 for an
        // I/O window.
        const DWORD stride = host::RegGetDword(HKEY_LOCAL_MACHINE, PortKey(port), u"RegStride")
                                 .value_or(port.memoryWindow ? 4u : 1u);
        if (port.memoryWindow) {
            // The board port maps its first memory window, at least 16 x "RegStride" bytes.
            ASSERT_EQ(windows.dwNumMemWindows, 1u);
            EXPECT_EQ(windows.dwNumIoWindows, 0u);
            EXPECT_EQ(windows.memWindows[0].dwBase, port.base);
            EXPECT_EQ(windows.memWindows[0].dwLen, port.length);
            EXPECT_GE(windows.memWindows[0].dwLen, 16 * stride);
            // It requests its system interrupt for an IRQ between 1 and 254 and writes it back.
            EXPECT_GE(isr.dwIrq, 1u);
            EXPECT_LE(isr.dwIrq, 254u);
        } else {
            // The 16550 port needs an I/O window of at least 8 x "RegStride" bytes and a SysIntr.
            ASSERT_EQ(windows.dwNumIoWindows, 1u);
            EXPECT_EQ(windows.dwNumMemWindows, 0u);
            EXPECT_EQ(windows.ioWindows[0].dwBase, port.base);
            EXPECT_EQ(windows.ioWindows[0].dwLen, port.length);
            // COM4's 8 bytes are enough only for a stride of 1, while COM5's 0x20 bytes allow a
            // stride of up to 4.
            EXPECT_GE(windows.ioWindows[0].dwLen, 8 * stride);
            // Ties the two numbers in the key together: COM4 has IRQ 4 and SysIntr 20, COM5 has 7
            // and 23, so both lie 16 above their IRQ. Changing one of them means changing the
            // other.
            EXPECT_EQ(isr.dwSysintr, SYSINTR_FIRMWARE + isr.dwIrq);
        }
        EXPECT_EQ(isr.dwIrq, port.irq);
        EXPECT_EQ(isr.dwSysintr, port.sysIntr);
    }
}

TEST_F(HandheldRegistry, NoTwoPortsShareAWindowOrAnInterrupt) {
    // Seeding the set makes a port that uses this IRQ fail in the same way as two ports sharing
    // one.
    std::set<DWORD> irqs{156};  // the GPS timing pulse
    struct Range {
        bool memory;
        DWORD base;
        DWORD length;
    };
    // The fixed processor blocks the board ports map besides their UARTs.
    std::vector<Range> ranges = {
        {true, 0x40E00000, 0x4C0}, {true, 0x41340000, 0x18}, {true, 0x40E10000, 0x700}, {true, 0x80421000, 0xF0}};
    for (const Port& port : kPorts) {
        // insert reports false in second when the number is already in the set.
        EXPECT_TRUE(irqs.insert(port.irq).second) << "IRQ " << port.irq;
        // COM5's I/O window is translated to memory space; COM4's stays in I/O space.
        const bool memory = port.memoryWindow || port.interfaceType != 1;
        for (const Range& other : ranges) {
            // Ranges clash only within one space, and the end address is not part of a range, so
            // windows that merely touch are accepted.
            const bool overlap = other.memory == memory && port.base < other.base + other.length &&
                                 other.base < port.base + port.length;
            EXPECT_FALSE(overlap) << std::hex << port.base << " overlaps " << other.base;
        }
        // Added after the comparison, so a port is not checked against itself and each pair of
        // ports is compared once.
        ranges.push_back(Range{memory, port.base, port.length});
    }
}

TEST_F(HandheldRegistry, BusHandlesLocateEachPortWhereTheSimulationPutsIt) {
    for (const Port& port : kPorts) {
        SCOPED_TRACE(std::string(port.name, port.name + 4));
        const std::u16string active = u"Drivers\\Active\\" + std::u16string(port.name);
        // An open starts from an active key, so the test writes one for each port that leads to
        // the port's own key.
        host::RegSetString(HKEY_LOCAL_MACHINE, active, u"Key", PortKey(port));
        HANDLE bus = CreateBusAccessHandle(active.c_str());
        ASSERT_NE(bus, nullptr);
        host::BusHandleInfo info;
        ASSERT_TRUE(host::GetBusHandleInfo(bus, &info));
        EXPECT_TRUE(info.located);
        EXPECT_EQ(info.space, port.interfaceType == 1 ? sim::Space::Io : sim::Space::Memory);
        EXPECT_EQ(info.base, port.base);

        // Starts as I/O space for each port, also for those with a memory window. Only interface
        // type 1 keeps it; the others, including the undefined type, must come back as 0.
        ULONG space = 1;
        PHYSICAL_ADDRESS address{};
        address.QuadPart = port.base;
        PHYSICAL_ADDRESS translated = address;
        ASSERT_TRUE(TranslateBusAddr(bus, static_cast<INTERFACE_TYPE>(port.interfaceType), 0, address, &space,
                                     &translated));
        EXPECT_EQ(space, port.interfaceType == 1 ? 1u : 0u);
        CloseBusAccessHandle(bus);
    }
}

// Compares exact values for some settings and only asks whether others exist, so those can be
// changed in the file without touching this test.
TEST_F(HandheldRegistry, GpsAndConnectionSettings) {
    const std::u16string gps = u"Drivers\\BuiltIn\\GPS";
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, gps, u"GPS1HzEventName"), std::u16string(u"CV_GPS_1HZ_SIGNAL"));
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, gps, u"GPS1HzEnable"), 1u);
    EXPECT_TRUE(host::RegGetDword(HKEY_LOCAL_MACHINE, gps, u"Priority256").has_value());
    // The GPS key sits beside the COM keys under BuiltIn but must not name a driver DLL as they
    // do.
    EXPECT_FALSE(host::RegGetString(HKEY_LOCAL_MACHINE, gps, u"Dll").has_value()) << "not a port";

    // The entry has to exist and be 0; leaving it out of the file would fail here.
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, u"Corvane", u"ConfigGPS"), 0u);

    const std::u16string gpsid = u"System\\CurrentControlSet\\GPS Intermediate Driver";
    const std::u16string configured = gpsid + u"\\Drivers\\Control Panel Configured Device";
    EXPECT_TRUE(host::RegGetDword(HKEY_LOCAL_MACHINE, configured, u"Baud").has_value());
    EXPECT_TRUE(host::RegGetString(HKEY_LOCAL_MACHINE, configured, u"CommPort").has_value());
    // The raw getter checks that the entry is there without tying the test to its registry type.
    EXPECT_TRUE(host::RegGetRaw(HKEY_LOCAL_MACHINE, gpsid + u"\\Multiplexer", u"DriverInterface").has_value());
    EXPECT_TRUE(host::RegGetRaw(HKEY_LOCAL_MACHINE, gpsid + u"\\Multiplexer\\ActiveDevice", u"Index").has_value());
    EXPECT_TRUE(host::RegGetRaw(HKEY_LOCAL_MACHINE, gpsid + u"\\Multiplexer\\ActiveDevice", u"Prefix").has_value());

    const auto ports = host::RegGetMultiString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Bluetooth\\Serial\\Ports",
                                               u"SupportedPorts");
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(ports->size(), 7u);

    // The desktop connection is USB: the RS-232 port's connection check sees "USB".
    const auto cnct = host::RegGetString(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct");
    ASSERT_TRUE(cnct.has_value());
    EXPECT_EQ(*cnct, u"`USB Default");
}

}  // namespace
