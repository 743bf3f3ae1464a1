/*
 * Loads registry text in the REGEDIT4 style into the host registry, reads it back through the host
 * helpers and checks that saving loses nothing. The round-trip tests save, clear, load and save
 * again, then compare the two texts. The registry is one state shared by the whole process: the
 * fixture clears it before each test, and a second load in the same test is applied on top of the
 * first. Malformed text has to be refused with its file, line and reason, and without a trace in
 * the registry. The last test checks the UTF-8 conversion on its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/platform/errors.h"
#include "driver/platform/registry.h"
#include "host/reg_file.h"
#include "host/strings_util.h"

namespace {

class RegFile : public ::testing::Test {
protected:
    // Clearing before a test rather than after it means that a test which stopped halfway cannot
    // leave keys for the next one.
    void SetUp() override { host::ClearRegistry(); }

    // A failed ASSERT_TRUE returns from this helper only, not from the calling test, so the test's
    // later checks still run on whatever the registry then holds.
    void Load(const std::string& text) {
        std::string error;
        ASSERT_TRUE(host::LoadRegText(text, "test.reg", &error)) << error;
    }
    // A missing value comes back as the single byte 0xEE, so it differs from a value that exists
    // with no data: "Empty" must give {} and not {0xEE}. For a missing value *type keeps its old
    // content.
    static std::vector<BYTE> Raw(const std::u16string& path, const std::u16string& name, DWORD* type = nullptr) {
        auto raw = host::RegGetRaw(HKEY_LOCAL_MACHINE, path, name);
        if (!raw) return {0xEE};
        if (type != nullptr) *type = raw->type;
        return raw->data;
    }
};

// The C++ escapes sit on top of the escapes of the registry text. The Path line, for example,
// stands in the text as "C:\\dir\\\"q\"" and means C:\dir\"q". Each line ends in CR LF, also after
// a continuation backslash.
const char kHandheld[] =
    "REGEDIT4\r\n"
    "; the serial ports\r\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]\r\n"
    "\"Dll\"=\"Tevo_Serial.dll\"\r\n"
    "\"Prefix\" = \"COM\"   ; trailing comment\r\n"
    "\"Index\"=dword:00000001\r\n"
    "\"DeviceArrayIndex\"=dword:80\r\n"
    "\"IoBase\"=multi_sz:\"3F8\",\"2F8\"\r\n"
    "\"Ports\"=multi_sz:\"COM1:\",\\\r\n"
    "   \"COM7:\"\r\n"
    "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n"
    "\"Blob\"=hex:01,02,ff,\\\r\n"
    "  0a,0B\r\n"
    "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
    "\"Odd\"=hex(55):07\r\n"
    "\"Empty\"=hex:\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\ControlPanel\\Comm]\r\n"
    "\"Cnct\"=\"caf\xC3\xA9 \xE2\x82\xAC\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Empty\\Key]\r\n";

TEST_F(RegFile, LoadsEveryValueForm) {
    Load(kHandheld);
    const std::u16string key = u"Drivers\\BuiltIn\\Serial1";
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, key, u"Dll"), std::optional<std::u16string>(u"Tevo_Serial.dll"));
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, key, u"Prefix"), std::optional<std::u16string>(u"COM"));
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, key, u"Index"), std::optional<DWORD>(1));
    // The digits of a dword are hexadecimal and need no padding: 80 is 8 * 16 = 128.
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, key, u"DeviceArrayIndex"), std::optional<DWORD>(128));
    EXPECT_EQ(host::RegGetMultiString(HKEY_LOCAL_MACHINE, key, u"IoBase"),
              (std::optional<std::vector<std::u16string>>{{u"3F8", u"2F8"}}));
    // The backslash at the end of the Ports line joins the next line to it, and the spaces that
    // indent that line are not part of the data.
    EXPECT_EQ(host::RegGetMultiString(HKEY_LOCAL_MACHINE, key, u"Ports"),
              (std::optional<std::vector<std::u16string>>{{u"COM1:", u"COM7:"}}));
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, key, u"Path"), std::optional<std::u16string>(u"C:\\dir\\\"q\""));
    DWORD type = 0;
    EXPECT_EQ(Raw(key, u"Blob", &type), (std::vector<BYTE>{1, 2, 0xFF, 0x0A, 0x0B}));
    EXPECT_EQ(type, REG_BINARY);
    // The number in hex(2) is the value's type. The bytes 25,00,41,00,25,00,00,00 are UTF-16LE for
    // %A% and a terminator, and the text must come back unexpanded.
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, key, u"Expand"), std::optional<std::u16string>(u"%A%"));
    EXPECT_EQ(host::RegGetRaw(HKEY_LOCAL_MACHINE, key, u"Expand")->type, REG_EXPAND_SZ);
    // The type in the brackets is hexadecimal too: hex(55) is stored as type 0x55, and a type
    // without a name of its own is kept as it is.
    EXPECT_EQ(Raw(key, u"Odd", &type), (std::vector<BYTE>{7}));
    EXPECT_EQ(type, 0x55u);
    EXPECT_EQ(Raw(key, u"Empty"), std::vector<BYTE>{});
    // The @ line sets the key's default value, which the helpers reach by an empty name.
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, key, u""), std::optional<std::u16string>(u"default"));
    EXPECT_EQ(host::RegGetString(HKEY_CURRENT_USER, u"ControlPanel\\Comm", u"Cnct"),
              std::optional<std::u16string>(u"caf\u00E9 \u20AC"));
    // A section without values still creates its key.
    EXPECT_TRUE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Empty\\Key"));
    // The string's bytes are UTF-16LE with a terminator.
    EXPECT_EQ(Raw(key, u"Prefix"), (std::vector<BYTE>{'C', 0, 'O', 0, 'M', 0, 0, 0}));
}

TEST_F(RegFile, HeaderIsOptionalAndDeletionsApply) {
    // Neither text has a REGEDIT4 line. The second one edits what the first one loaded: "X"=-
    // removes the value written as x, because names ignore case, and the section with a minus
    // removes C together with z, while y stays 2.
    Load("[HKEY_LOCAL_MACHINE\\A\\B]\n\"x\"=dword:1\n\"y\"=dword:2\n[HKEY_LOCAL_MACHINE\\C]\n\"z\"=\"1\"\n");
    Load("[HKEY_LOCAL_MACHINE\\A\\B]\n\"X\"=-\n[-HKEY_LOCAL_MACHINE\\C]\n");
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, u"A\\B", u"x"), std::nullopt);
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, u"A\\B", u"y"), std::optional<DWORD>(2));
    EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"C"));
    Load("[-HKEY_LOCAL_MACHINE\\NotThere]\n");  // deleting a missing key is no error
    // HKLM is taken as a short form of the root name. The section has to end at the second ], so
    // the key is Odd]Name, and the ] inside the comment must not count.
    Load("[HKLM\\Odd]Name] ; a comment with ] in it\n\"v\"=dword:1\n");
    EXPECT_EQ(host::RegGetDword(HKEY_LOCAL_MACHINE, u"Odd]Name", u"v"), std::optional<DWORD>(1));
}

// The whole tree comes back after save and load, with every type and byte.
TEST_F(RegFile, RoundTripKeepsTheTree) {
    Load(kHandheld);
    // Changes the driver makes, plus values with no readable form.
    host::RegSetDword(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Serial1", u"SysIntr", 0x2A);
    // Backslashes and quotes have to be escaped on saving and restored on loading.
    host::RegSetString(HKEY_LOCAL_MACHINE, u"Corvane", u"ConfigGPS", u"a\\b \"quoted\"");
    host::RegSetMultiString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Bluetooth\\Serial\\Ports", u"SupportedPorts",
                            {u"COM1:", u"COM7:"});
    // One UTF-16 unit without a terminator. The quoted form implies a terminator and would bring
    // back four bytes instead of two, so this value has to be saved as hex(1):61,00.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"SzNoTerminator", REG_SZ, {'a', 0});
    // A quoted string may not run over the end of a line, where the loader reports it as
    // unterminated, so the newline has to be saved in some other way.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"SzNewline", REG_SZ, {'a', 0, '\n', 0, 0, 0});
    // The dword form stands for four bytes. These two must survive with their type still
    // REG_DWORD.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"ShortDword", REG_DWORD, {1, 2});
    // Two zero bytes are one lone terminator, and the next value has no terminator at all. Neither
    // may be repaired into a regular list.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"MultiOneNul", REG_MULTI_SZ, {0, 0});
    host::RegSetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"MultiBroken", REG_MULTI_SZ, {'a', 0});
    // The bytes 0x00, 0xD8 are the unit 0xD800, a high surrogate without its partner, which has no
    // valid UTF-8 form.
    host::RegSetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"Unpaired", REG_SZ, {0x00, 0xD8, 0, 0});
    std::vector<BYTE> big(300);
    // The cast keeps the low eight bits: i = 36 gives 252, and i = 37 gives 259, stored as 3. As 7
    // is odd and there are more than 256 entries, every byte value occurs.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
    host::RegSetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"Big", REG_BINARY, big);
    // An empty path addresses the root key itself.
    host::RegSetDword(HKEY_CURRENT_USER, u"", u"RootValue", 3);
    // Only Key goes. Its parent Empty stays behind without values or subkeys and has to survive
    // the round trip.
    host::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Empty\\Key");

    const std::string first = host::SaveRegText();
    host::ClearRegistry();
    std::string error;
    ASSERT_TRUE(host::LoadRegText(first, "saved.reg", &error)) << error << "\n" << first;
    // Equal texts would not reveal something that both saves lose in the same way, so the checks
    // below look at single values as well.
    EXPECT_EQ(host::SaveRegText(), first);
    EXPECT_EQ(host::RegGetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"Big")->data, big);
    EXPECT_EQ(host::RegGetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"SzNoTerminator")->data, (std::vector<BYTE>{'a', 0}));
    EXPECT_EQ(host::RegGetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"ShortDword")->type, REG_DWORD);
    EXPECT_EQ(host::RegGetRaw(HKEY_LOCAL_MACHINE, u"Odd", u"MultiOneNul")->data, (std::vector<BYTE>{0, 0}));
    EXPECT_EQ(host::RegGetString(HKEY_LOCAL_MACHINE, u"Corvane", u"ConfigGPS"),
              std::optional<std::u16string>(u"a\\b \"quoted\""));
    EXPECT_EQ(host::RegGetDword(HKEY_CURRENT_USER, u"", u"RootValue"), std::optional<DWORD>(3));
    EXPECT_TRUE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Empty"));
    EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Empty\\Key"));
    // Readable forms where they are exact.
    EXPECT_NE(first.find("\"SysIntr\"=dword:0000002a"), std::string::npos) << first;
    EXPECT_NE(first.find("\"SupportedPorts\"=multi_sz:\"COM1:\",\"COM7:\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"SzNoTerminator\"=hex(1):61,00"), std::string::npos) << first;
}

#ifdef TEVO_SOURCE_DIR
// The handheld's default registry loads, and saving it loses nothing.
TEST_F(RegFile, HandheldRegistryRoundTrips) {
    std::string error;
    // TEVO_SOURCE_DIR is a string literal that the compiler joins to the path. Without the macro
    // this test is not built.
    ASSERT_TRUE(host::LoadRegFile(TEVO_SOURCE_DIR "/config/handheld.reg", &error)) << error;
    EXPECT_TRUE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn"));
    std::string saved = host::SaveRegText();
    host::ClearRegistry();
    ASSERT_TRUE(host::LoadRegText(saved, "saved.reg", &error)) << error;
    EXPECT_EQ(host::SaveRegText(), saved);
}
#endif

TEST_F(RegFile, SaveAndLoadThroughAFile) {
    Load(kHandheld);
    // Per process: another build's suite may run beside this one.
    std::string path = ::testing::TempDir() + "hostk_roundtrip_" + std::to_string(getpid()) + ".reg";
    std::string error;
    ASSERT_TRUE(host::SaveRegFile(path, &error)) << error;
    std::string saved = host::SaveRegText();
    host::ClearRegistry();
    ASSERT_TRUE(host::LoadRegFile(path, &error)) << error;
    EXPECT_EQ(host::SaveRegText(), saved);
    std::remove(path.c_str());
    // With the file gone the load must fail, and its message must name the path.
    EXPECT_FALSE(host::LoadRegFile(path, &error));
    EXPECT_NE(error.find(path), std::string::npos);
}

TEST_F(RegFile, ADirectoryIsRefusedNotLoadedAsAnEmptyRegistry) {
    Load(kHandheld);
    const std::string before = host::SaveRegText();
    std::string error;
    // The refusal has to come before the registry is touched, which the comparison with the
    // earlier save proves.
    EXPECT_FALSE(host::LoadRegFile(::testing::TempDir(), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_EQ(host::SaveRegText(), before);
}

struct Malformed {
    const char* label;
    const char* body;  // appended after a valid first section
    int line;          // line of the fault
    const char* reason;
};

TEST_F(RegFile, MalformedFilesAreRefusedWholeWithFileLineAndReason) {
    const char* prefix = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Loaded]\n\"Before\"=dword:1\n";  // lines 1-3
    const Malformed cases[] = {
        {"unknown root", "[HKEY_NOWHERE\\X]\n", 4, "unknown root key"},
        {"unclosed section", "[HKEY_LOCAL_MACHINE\\X\n", 4, "missing ']'"},
        {"text after section", "[HKEY_LOCAL_MACHINE\\X] junk\n", 4, "unexpected text after key section"},
        {"empty path part", "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 4, "empty key name"},
        {"delete root", "[-HKEY_LOCAL_MACHINE]\n", 4, "root key cannot be deleted"},
        {"no equals", "\"Name\" dword:1\n", 4, "expected '='"},
        {"unterminated string", "\"Name\"=\"abc\n", 4, "unterminated string"},
        {"unterminated name", "\"Name=dword:1\n", 4, "unterminated string"},
        {"bad escape", "\"Name\"=\"a\\qb\"\n", 4, "unknown escape"},
        {"bad dword", "\"Name\"=dword:xyz\n", 4, "dword"},
        {"dword too long", "\"Name\"=dword:123456789\n", 4, "dword"},
        {"bad hex byte", "\"Name\"=hex:01,zz\n", 4, "hex byte"},
        {"hex byte too long", "\"Name\"=hex:123\n", 4, "two digits"},
        {"bad hex type", "\"Name\"=hex(q):01\n", 4, "hex(N)"},
        {"unknown data", "\"Name\"=word:1\n", 4, "unknown value data"},
        {"text after value", "\"Name\"=dword:1 junk\n", 4, "unexpected text after value"},
        {"bad continuation", "\"Name\"=hex:01,\\\n  02,zz\n", 5, "hex byte"},
        {"continuation at end", "\"Name\"=hex:01,\\\n", 4, "continuation"},
        {"multi_sz without quotes", "\"Name\"=multi_sz:a\n", 4, "quoted string"},
        {"stray text", "\n\nhello\n", 6, "unexpected text"},
        {"value in deleted section", "[-HKEY_LOCAL_MACHINE\\Gone]\n\"a\"=dword:1\n", 5, "deleted key section"},
        {"bad utf-8", "\"Name\"=\"\xC3\x28\"\n", 4, "UTF-8"},
        {"header later", "REGEDIT4\n", 4, "unexpected text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host::ClearRegistry();
        std::string error;
        EXPECT_FALSE(host::LoadRegText(std::string(prefix) + c.body, "bad.reg", &error));
        std::string expected = "bad.reg:" + std::to_string(c.line) + ": ";
        // File and line must match exactly, while the reason is searched for as a fragment, so the
        // wording around it may change.
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The prefix is valid by itself, so finding its key would mean that lines were applied
        // before the whole text had been parsed.
        EXPECT_FALSE(host::RegKeyExists(HKEY_LOCAL_MACHINE, u"Loaded")) << "part of a refused file was loaded";
    }
    std::string error;
    EXPECT_FALSE(host::LoadRegText("\"Orphan\"=dword:1\n", "orphan.reg", &error));
    EXPECT_EQ(error, "orphan.reg:1: value outside a key section");
}

TEST_F(RegFile, Utf8Conversion) {
    // One character for each UTF-8 length: A takes one byte, U+00E9 two, U+20AC three and U+1F600
    // four. The last one becomes a surrogate pair, two UTF-16 units.
    EXPECT_EQ(host::Utf16("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"A\u00E9\u20AC\U0001F600");
    EXPECT_EQ(host::Utf8(u"A\u00E9\u20AC\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // Utf16 puts U+FFFD in place of a bad byte, whereas DecodeUtf8 below refuses the text and
    // reports where it went wrong.
    EXPECT_EQ(host::Utf16("\xFF"), u"\uFFFD");
    std::u16string out;
    std::size_t bad = 0;
    // E2 opens a sequence of three bytes but only 82 follows. The reported offset is the start of
    // the broken sequence, 2, not the end of the text at 4.
    EXPECT_FALSE(host::DecodeUtf8("ab\xE2\x82", &out, &bad));
    EXPECT_EQ(bad, 2u);
}

}  // namespace
