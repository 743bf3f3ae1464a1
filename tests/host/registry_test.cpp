/*
 * Calls the Win32-style registry functions on the host registry and checks return codes, sizes,
 * types and handle lifetimes. Tests prepare or verify state through the host helpers, which work
 * by root and path and hand out no handle, and use the platform calls for the behaviour under
 * test. Registry, armed faults and the count of open handles are shared by the process, so the
 * fixture resets the first two and measures the third against a starting value. Every handle a
 * test opens must therefore be closed before it ends. Lengths and sizes are in-out arguments
 * throughout: they carry the capacity in and the used or needed size out, and have to be set again
 * before the next call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "driver/platform/registry.h"
#include "host/fault_injection.h"
#include "host/registry_access.h"
#include "sim/sim_thread.h"

namespace {

class Registry : public ::testing::Test {
protected:
    // Faults are reset as well, because one left armed by an earlier test would make some
    // unrelated call fail here. The count is taken last, as the baseline for TearDown.
    void SetUp() override {
        host::ClearRegistry();
        host::ResetFaults();
        keys_ = host::OpenRegistryKeyCount();
    }
    void TearDown() override { EXPECT_EQ(host::OpenRegistryKeyCount(), keys_) << "a key handle was left open"; }

    // Opens the key if it exists and creates it otherwise. The caller owns the handle and has to
    // close it. EXPECT is used because a fatal gtest assertion cannot stand in a function that
    // returns a value.
    HKEY Create(const char16_t* path, DWORD* disposition = nullptr, HKEY root = HKEY_LOCAL_MACHINE) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }
    // Returns the code instead of checking it, so the same helper serves for writes that must
    // fail, such as those to a deleted key.
    static LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    }

    // Number of open key handles when the test began. TearDown expects the same number again.
    std::size_t keys_ = 0;
};

TEST_F(Registry, MissingKeyAndMissingValue) {
    // Starts as a non-null value, so the null found afterwards proves that the failed open wrote
    // to it.
    HKEY key = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Nowhere", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    HKEY k = Create(u"Drivers\\BuiltIn\\Serial");
    DWORD value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(k, u"Index", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, u"Index"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, CreateMakesTheWholePathAndReportsDisposition) {
    DWORD disposition = 0;
    // A and B are made on the way to C. The disposition speaks of the last part of the path.
    HKEY k = Create(u"A\\B\\C", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    EXPECT_TRUE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"A"));
    EXPECT_TRUE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"A\\B"));
    // The same path in lower case finds the existing keys, so nothing new is made.
    k = Create(u"a\\b\\c", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
    // Relative to an open key.
    HKEY a = Create(u"A");
    // B is already there below A and only D is new, hence the disposition is again that of a
    // created key.
    HKEY d = Create(u"B\\D", &disposition, a);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"A\\B\\D"));
    RegCloseKey(d);
    RegCloseKey(a);
}

TEST_F(Registry, ShortBufferReportsMoreDataAndTheNeededSize) {
    // Five characters and a terminator at two bytes each make (5 + 1) * 2 = 12.
    host::RegSetString(HKEY_LOCAL_MACHINE, u"Drivers", u"Name", u"COM1:");  // 12 bytes
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers", 0, KEY_READ, &k), ERROR_SUCCESS);
    BYTE buffer[16];
    // The pattern makes a partial copy visible: after the refused read all 16 bytes must still
    // hold it.
    std::memset(buffer, 0xAB, sizeof buffer);
    DWORD type = 0, size = 6;
    // A capacity of 6 is too small for 12 bytes. The call then writes the needed size over the
    // capacity and still leaves the buffer alone.
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    for (BYTE b : buffer) EXPECT_EQ(b, 0xAB);  // not filled
    // Null data with a size asks for the size.
    size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, REG_SZ);
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"COM1:");
    // Exact fit.
    size = 12;
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    RegCloseKey(k);
}

// A value as a type tag and raw bytes. Some rows pair a type with bytes that do not suit it, such
// as a REG_DWORD of two bytes, and the registry must neither refuse nor repair them.
struct TypedValue {
    const char* label;
    DWORD type;
    std::vector<BYTE> bytes;
};

TEST_F(Registry, ValuesKeepTheirTypeAndBytesExactlyAsWritten) {
    const TypedValue cases[] = {
        {"sz", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
        {"sz without terminator", REG_SZ, {'a', 0, 'b', 0}},
        {"expand", REG_EXPAND_SZ, {'%', 0, 'x', 0, '%', 0, 0, 0}},
        {"binary", REG_BINARY, {1, 2, 3, 0, 0xFF}},
        {"empty binary", REG_BINARY, {}},
        {"dword", REG_DWORD, {0x0A, 0, 0, 0}},
        {"dword of 2 bytes", REG_DWORD, {0x0A, 0}},
        {"multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {"odd type", 0x55, {9, 8, 7}},
    };
    HKEY k = Create(u"Types");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The labels are plain ASCII, so widening them character by character gives a valid name,
        // and each row gets a value of its own in the one key.
        std::u16string name(c.label, c.label + std::strlen(c.label));
        // The empty row passes null with size 0, a pair that the call accepts. Null with any other
        // size is an error, as BadArgumentsNeverCrash shows.
        ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, c.type, c.bytes.empty() ? nullptr : c.bytes.data(),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
        BYTE buffer[64];
        DWORD type = 0, size = sizeof buffer;
        ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, &type, buffer, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), c.bytes);
    }
    // Overwriting changes type and size.
    ASSERT_EQ(SetDword(k, u"sz", 5), ERROR_SUCCESS);
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, u"Types", u"SZ"), std::optional<DWORD>(5));
    EXPECT_EQ(host::RegGetRaw(HKEY_LOCAL_MACHINE, u"Types", u"sz")->type, REG_DWORD);
    RegCloseKey(k);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
    HKEY k = Create(u"Drivers\\BuiltIn\\Serial1");
    ASSERT_EQ(SetDword(k, u"DeviceArrayIndex", 128), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"DEVICEARRAYINDEX", 129), ERROR_SUCCESS);  // the same value
    RegCloseKey(k);
    HKEY other;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"DRIVERS\\builtin\\SERIAL1", 0, KEY_READ, &other), ERROR_SUCCESS);
    DWORD value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(other, u"devicearrayindex", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 129u);
    WCHAR name[64];
    // The capacity counts the terminator, but the length that comes back does not:
    // DeviceArrayIndex gives 16.
    DWORD chars = 64;
    ASSERT_EQ(RegEnumValueW(other, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"DeviceArrayIndex");  // first spelling kept
    EXPECT_EQ(chars, 16u);
    RegCloseKey(other);
    HKEY builtIn;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"drivers\\BUILTIN", 0, KEY_READ, &builtIn), ERROR_SUCCESS);
    // The previous call left 16 here, so the full capacity has to be restored.
    chars = 64;
    ASSERT_EQ(RegEnumKeyExW(builtIn, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Serial1");
    RegCloseKey(builtIn);
}

TEST_F(Registry, OneLeadingBackslashIsIgnored) {
    host::RegSetDword(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct", 1);
    // One backslash at the front or at the end is dropped. A doubled one, as in the two calls
    // after the loop, leaves an empty key name in the path and makes it invalid.
    for (const char16_t* path : {u"ControlPanel\\Comm", u"\\ControlPanel\\Comm", u"ControlPanel\\Comm\\"}) {
        HKEY k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &k), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    HKEY k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\\\ControlPanel\\Comm", 0, KEY_READ, &k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\\\Comm", 0, KEY_READ, &k), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"ControlPanel"));  // roots are separate
}

TEST_F(Registry, DeletedKeyTakesItsSubtreeAndOpenHandlesSurvive) {
    // The helper creates the missing keys of the path, here four levels at once.
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01\\Sub", u"X", 1);
    HKEY sub = nullptr, active = nullptr;
    // One handle lies below the key that will be deleted and one above it. The first must go dead
    // and the second must stay usable.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01\\Sub", 0, KEY_READ, &sub), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active", 0, KEY_READ, &active), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(active, u"01"), ERROR_SUCCESS);
    EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01"));
    EXPECT_TRUE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Drivers\\Active"));
    DWORD value, size = 4;
    // The handle itself outlives its key: calls on it answer ERROR_KEY_DELETED, not
    // ERROR_INVALID_HANDLE, and it still has to be closed.
    EXPECT_EQ(RegQueryValueExW(sub, u"X", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(sub, u"Y", 2), ERROR_KEY_DELETED);
    HKEY child;
    EXPECT_EQ(RegCreateKeyExW(sub, u"New", 0, nullptr, 0, 0, nullptr, &child, nullptr), ERROR_KEY_DELETED);
    // The deleted key is reported ahead of the null name and length.
    EXPECT_EQ(RegEnumValueW(sub, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyW(active, u"01"), ERROR_FILE_NOT_FOUND);
    // An empty name would mean the open key itself, which cannot be deleted this way.
    EXPECT_EQ(RegDeleteKeyW(active, u""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(active), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(active), ERROR_INVALID_HANDLE);  // closed twice
}

TEST_F(Registry, EnumerationEndsWithNoMoreItemsAndReportsShortNameBuffers) {
    HKEY k = Create(u"Enum");
    // Written out of order on purpose of the comparison below: enumeration must sort without
    // regard to case. By plain character codes Beta would come first, since B is 66 and a is 97.
    SetDword(k, u"Beta", 2);
    SetDword(k, u"alpha", 1);
    HKEY c1 = Create(u"Enum\\Zed"), c2 = Create(u"Enum\\Ann");
    RegCloseKey(c1);
    RegCloseKey(c2);
    std::vector<std::u16string> values, keys;
    WCHAR name[32];
    for (DWORD i = 0;; ++i) {
        // These are set anew in every round, because the length returned for one name would
        // otherwise be taken as the capacity for the next.
        DWORD chars = 32, type = 0, data = 0, size = 4;
        LONG rc = RegEnumValueW(k, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // An unexpected code has to end the test here, since a loop that waits for
        // ERROR_NO_MORE_ITEMS could otherwise run on without end.
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(type, REG_DWORD);
        values.push_back(name);
    }
    for (DWORD i = 0;; ++i) {
        DWORD chars = 32;
        LONG rc = RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        keys.push_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"alpha", u"Beta"}));
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Ann", u"Zed"}));
    DWORD chars = 3;  // "alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumValueW(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // On a short buffer the reported length includes the terminator, 5 + 1 = 6, unlike the length
    // reported on success.
    EXPECT_EQ(chars, 6u);
    chars = 2;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    DWORD data, size = 2;
    chars = 32;
    // Now the name fits but the data does not: two bytes are offered for a DWORD, and the needed
    // four are reported through size.
    EXPECT_EQ(RegEnumValueW(k, 0, name, &chars, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    RegCloseKey(k);
}

TEST_F(Registry, DefaultValueHasAnEmptyOrNullName) {
    HKEY k = Create(u"Def");
    // A null name and an empty one mean the same default value, so what is written under null is
    // read under the empty name and deleted under null again.
    ASSERT_EQ(SetDword(k, nullptr, 3), ERROR_SUCCESS);
    DWORD value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(k, u"", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(RegDeleteValueW(k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
}

// Bad handles, null and short buffers return the platform's codes and never crash.
TEST_F(Registry, BadArgumentsNeverCrash) {
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"K", u"V", 1);
    // A number that is expected to match no open handle.
    HKEY bogus = reinterpret_cast<HKEY>(0x4242);
    BYTE data[8];
    DWORD size = sizeof data, type;
    WCHAR name[8];
    DWORD chars = 8;
    HKEY out;
    // Apart from the handle the arguments are acceptable, so the code that comes back can only
    // concern the handle.
    for (HKEY bad : {static_cast<HKEY>(nullptr), bogus}) {
        EXPECT_EQ(RegQueryValueExW(bad, u"V", nullptr, &type, data, &size), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegSetValueExW(bad, u"V", 0, REG_BINARY, data, 1), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegOpenKeyExW(bad, u"K", 0, 0, &out), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCreateKeyExW(bad, u"K", 0, nullptr, 0, 0, nullptr, &out, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteValueW(bad, u"V"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteKeyW(bad, u"K"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumKeyExW(bad, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumValueW(bad, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    }
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, 0, &k), ERROR_SUCCESS);
    // A buffer without a size has no known capacity and is refused. With both null the call merely
    // asks whether the value exists.
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);  // exists
    // A real buffer of capacity 0 is a short buffer and gives ERROR_MORE_DATA. Null data with a
    // size of 0 is a question for the size and succeeds.
    size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegSetValueExW(k, u"W", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    // Stores a value with no data, so K holds V and W from here on.
    EXPECT_EQ(RegSetValueExW(k, u"W", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, 0, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // K has no subkeys, so index 0 is already past the end, and this is reported before the
    // missing length pointer. The next call finds a value at index 0 and therefore gets as far as
    // that pointer.
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumValueW(k, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // A null name buffer is treated as one that is too short, even though a length is given.
    EXPECT_EQ(RegEnumValueW(k, 0, nullptr, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    RegCloseKey(k);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // roots are never closed
}

TEST_F(Registry, OpenDeviceKeyFollowsTheActiveKey) {
    host::RegSetString(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\07", u"Key", u"Drivers\\BuiltIn\\Serial2");
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Serial2", u"Index", 2);
    // The path leads to an Active key whose "Key" value names the driver's own key, and the handle
    // returned is on the latter. Reading Index = 2 proves it, since the Active key has no such
    // value. The caller closes the handle.
    HKEY device = OpenDeviceKey(u"Drivers\\Active\\07");
    ASSERT_NE(device, nullptr);
    DWORD index = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(device, u"Index", nullptr, nullptr, reinterpret_cast<BYTE*>(&index), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(index, 2u);
    RegCloseKey(device);

    host::RegSetString(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\08", u"Key", u"Drivers\\BuiltIn\\Missing");
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\09", u"Key", 5);  // not a string
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\10", u"Other", 5);
    // In order: the named key does not exist, "Key" is not a string, there is no "Key" at all, the
    // Active key is missing, and the path is null. Each has to give null with an error code set.
    for (const char16_t* path : {u"Drivers\\Active\\08", u"Drivers\\Active\\09", u"Drivers\\Active\\10",
                                 u"Drivers\\Active\\99", static_cast<const char16_t*>(nullptr)}) {
        EXPECT_EQ(OpenDeviceKey(path), nullptr);
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    }
    // Arms a failure for the next registry open only. The first call below uses it up, and the
    // same call after it succeeds.
    host::FailNthCall(host::Fault::RegistryOpen, 1);
    EXPECT_EQ(OpenDeviceKey(u"Drivers\\Active\\07"), nullptr);
    device = OpenDeviceKey(u"Drivers\\Active\\07");
    EXPECT_NE(device, nullptr);
    RegCloseKey(device);
}

TEST_F(Registry, ClearRegistryLeavesOpenHandlesHarmless) {
    HKEY k = Create(u"Gone");
    // The registry is emptied while k is open. The handle now refers to a deleted key but still
    // counts as open until RegCloseKey, which TearDown would notice.
    host::ClearRegistry();
    EXPECT_EQ(SetDword(k, u"X", 1), ERROR_KEY_DELETED);
    EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Gone"));
    RegCloseKey(k);
}

TEST_F(Registry, ConcurrentUseIsSafe) {
    std::vector<sim::Thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value, because the loop goes on changing its variable while
        // the thread runs.
        threads.emplace_back("threads", [t] {
            std::u16string path = u"Stress\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < 300; ++i) {
                HKEY k;
                if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr) !=
                    ERROR_SUCCESS)
                    continue;
                DWORD v = static_cast<DWORD>(i), out = 0, size = 4;
                RegSetValueExW(k, u"Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
                RegQueryValueExW(k, u"Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&out), &size);
                // Happens at i = 0, 50, 100 and so on up to 250 in each thread. Another thread may
                // hold a handle to Shared at that moment, so its write may fail, and for that
                // reason the result of that write is not checked.
                if (i % 50 == 0) RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Stress\\Shared");
                HKEY shared;
                if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Stress\\Shared", 0, nullptr, 0, 0, nullptr, &shared,
                                    nullptr) == ERROR_SUCCESS) {
                    RegSetValueExW(shared, u"Last", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
                    RegCloseKey(shared);
                }
                RegCloseKey(k);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        std::u16string path = u"Stress\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
        // Each thread has a key of its own, so its last write, i = 299, must stand there whatever
        // the others did to the shared key.
        EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, path, u"Counter"), std::optional<DWORD>(299));
    }
}

TEST_F(Registry, HelpersReadStringsAndMultiStrings) {
    host::RegSetMultiString(HKEY_LOCAL_MACHINE, u"H", u"Ports", {u"COM1:", u"COM7:"});
    host::RegSetString(HKEY_LOCAL_MACHINE, u"H", u"Dll", u"Tevo_Serial.dll");
    EXPECT_EQ(host::RegGetMultiString(HKEY_LOCAL_MACHINE, u"H", u"Ports"),
              (std::optional<std::vector<std::u16string>>{{u"COM1:", u"COM7:"}}));
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, u"H", u"dll"), std::optional<std::u16string>(u"Tevo_Serial.dll"));
    // The typed helpers do not convert: a string asked for as a DWORD gives the same empty result
    // as a missing value.
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, u"H", u"Dll"), std::nullopt);
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, u"H", u"Missing"), std::nullopt);
    // Each name takes 5 + 1 units and one more terminator closes the list: 13 units, or 26 bytes.
    EXPECT_EQ(host::RegGetRaw(HKEY_LOCAL_MACHINE, u"H", u"Ports")->data.size(), 26u);
    // The return value tells whether there was anything to delete, so the second call gives false.
    EXPECT_TRUE(host::RegDeleteTree(HKEY_LOCAL_MACHINE, u"H"));
    EXPECT_FALSE(host::RegDeleteTree(HKEY_LOCAL_MACHINE, u"H"));
}

}  // namespace
