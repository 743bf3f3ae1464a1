// DDKReg_GetIsrInfo and DDKReg_GetWindowInfo: the interrupt and register-window description of a
// device key. A single window is a DWORD; several are multi-strings of hexadecimal numbers.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/registry.h"
#include "host/ddk_values.h"
#include "host/registry_access.h"

namespace host::detail {

LONG KeyValueReader::Query(LPCWSTR name, DWORD* type, LPBYTE data, DWORD* size) const {
    return RegQueryValueExW(key_, name, nullptr, type, data, size);
}

// Answers like RegQueryValueExW, so that the callers below work with either reader. With null data
// it succeeds and reports the size; a 10-byte value asked for with a 4-byte buffer gives
// ERROR_MORE_DATA and a size of 10. The size pointer must not be null.
LONG PathValueReader::Query(LPCWSTR name, DWORD* type, LPBYTE data, DWORD* size) const {
    const std::optional<RegRawValue> raw = RegGetRaw(root_, path_, name);
    if (!raw) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const DWORD needed = static_cast<DWORD>(raw->data.size());
    // Set before the size check, so the type is known even when the buffer is too small.
    if (type != nullptr) *type = raw->type;
    if (data != nullptr && needed > *size) {
        *size = needed;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (data != nullptr && needed > 0) std::memcpy(data, raw->data.data(), needed);
    *size = needed;
    return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace host::detail

namespace {

using host::detail::ValueReader;

// Outcome of reading one value: absent (the default applies), read, or an error code to return.
struct Read {
    DWORD error = ERROR_SUCCESS;
    bool present = false;
};

// Checked before the list buffer is allocated, which bounds the memory that a registry value can
// claim.
constexpr DWORD kMaxListBytes = 1024;

// Writes *value on success alone, so a default placed there by the caller survives an absent
// value.
Read QueryDword(const ValueReader& reader, LPCWSTR name, DWORD* value) {
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG status = reader.Query(name, &type, reinterpret_cast<LPBYTE>(&data), &size);
    if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return Read{};
    // A value longer than four bytes cannot be a DWORD, so it counts as malformed data and not as
    // a buffer to enlarge.
    if (status == static_cast<LONG>(ERROR_MORE_DATA)) return Read{ERROR_INVALID_DATA, true};
    if (status != static_cast<LONG>(ERROR_SUCCESS)) return Read{static_cast<DWORD>(status), true};
    // The size test also catches a REG_DWORD stored with fewer than four bytes.
    if (type != REG_DWORD || size != sizeof(DWORD)) return Read{ERROR_INVALID_DATA, true};
    *value = data;
    return Read{ERROR_SUCCESS, true};
}

// A string value of at most maxUnits units including its terminator.
Read QueryString(const ValueReader& reader, LPCWSTR name, std::u16string* text, DWORD maxUnits) {
    std::vector<WCHAR> buffer(maxUnits + 1, 0);
    DWORD type = REG_NONE;
    DWORD size = maxUnits * sizeof(WCHAR);
    const LONG status = reader.Query(name, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
    if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return Read{};
    if (status == static_cast<LONG>(ERROR_MORE_DATA)) return Read{ERROR_INVALID_DATA, true};
    if (status != static_cast<LONG>(ERROR_SUCCESS)) return Read{static_cast<DWORD>(status), true};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Read{ERROR_INVALID_DATA, true};
    // An odd trailing byte is dropped by the division.
    const DWORD units = size / sizeof(WCHAR);
    std::u16string value(buffer.data(), buffer.data() + units);
    // Registry strings may come with or without a terminator, so the text is cut at the first null
    // if there is one.
    if (const auto end = value.find(u'\0'); end != std::u16string::npos) value.resize(end);
    // Leaves room for a terminator in the caller's array: with maxUnits 8, seven characters pass,
    // while eight stored without a null are refused.
    if (value.size() + 1 > maxUnits) return Read{ERROR_INVALID_DATA, true};
    *text = value;
    return Read{ERROR_SUCCESS, true};
}

// Reads the text as hexadecimal with or without a prefix, so "10" means 16. For " 0x3F8 " the
// blanks and the prefix go first, then the digits build 0x3, 0x3F and 0x3F8, which is 1016.
std::optional<DWORD> ParseHex(std::u16string_view text) {
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
    if (text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) text.remove_prefix(2);
    // A bare "0x" is empty by now and is refused. Eight digits fill 32 bits exactly, so the shift
    // below cannot lose any; leading zeros count towards the eight.
    if (text.empty() || text.size() > 8) return std::nullopt;
    DWORD value = 0;
    for (char16_t c : text) {
        unsigned digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

// One number (REG_DWORD) or a list of hexadecimal numbers (REG_MULTI_SZ, or REG_SZ for one).
Read QueryNumberList(const ValueReader& reader, LPCWSTR name, std::vector<DWORD>* numbers) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    // Asks for type and size first, since the type decides how the value is read and the size how
    // much to allocate.
    LONG status = reader.Query(name, &type, nullptr, &size);
    if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return Read{};
    // ERROR_MORE_DATA is accepted too, as no buffer was offered and the size is what matters here.
    if (status != static_cast<LONG>(ERROR_SUCCESS) && status != static_cast<LONG>(ERROR_MORE_DATA)) {
        return Read{static_cast<DWORD>(status), true};
    }
    if (type == REG_DWORD) {
        DWORD value = 0;
        // Goes through QueryDword to have the length of the data checked as well.
        const Read read = QueryDword(reader, name, &value);
        if (read.error == ERROR_SUCCESS) numbers->assign(1, value);
        return read;
    }
    if (type != REG_MULTI_SZ && type != REG_SZ) return Read{ERROR_INVALID_DATA, true};
    if (size > kMaxListBytes) return Read{ERROR_INVALID_DATA, true};
    // The two extra units keep the buffer non-empty for a value of size 0 and leave room for an
    // odd last byte.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 2, 0);
    DWORD got = size;
    status = reader.Query(name, &type, reinterpret_cast<LPBYTE>(buffer.data()), &got);
    if (status != static_cast<LONG>(ERROR_SUCCESS)) {
        // The value grew between the two queries; it is reported as bad data and not read again.
        return Read{status == static_cast<LONG>(ERROR_MORE_DATA) ? ERROR_INVALID_DATA : static_cast<DWORD>(status),
                    true};
    }
    numbers->clear();
    const std::u16string_view all(buffer.data(), got / sizeof(WCHAR));
    std::size_t start = 0;
    while (start < all.size()) {
        // For "3F8", null, "2F8", null, null, the first item ends at index 3, the second starts at
        // 4 and ends at 7, and the empty item at 8 ends the loop with two numbers.
        std::size_t end = all.find(u'\0', start);
        // A last string without a terminator runs to the end of the data.
        if (end == std::u16string_view::npos) end = all.size();
        const std::u16string_view item = all.substr(start, end - start);
        if (item.empty()) break;  // the empty string that closes a multi-string
        const std::optional<DWORD> number = ParseHex(item);
        if (!number) return Read{ERROR_INVALID_DATA, true};
        numbers->push_back(*number);
        // A REG_SZ holds one number; whatever follows its terminator is ignored.
        if (type == REG_SZ) break;
        start = end + 1;
    }
    return Read{ERROR_SUCCESS, true};
}

// Reads one kind of window (I/O or memory) into the record's array.
DWORD ReadWindows(const ValueReader& reader, LPCWSTR baseName, LPCWSTR lengthName, DWORD* count, DEVICEWINDOW* windows) {
    std::vector<DWORD> bases;
    std::vector<DWORD> lengths;
    const Read base = QueryNumberList(reader, baseName, &bases);
    if (base.error != ERROR_SUCCESS) return base.error;
    *count = 0;
    if (!base.present) return ERROR_SUCCESS;  // a length without its base describes nothing
    const Read length = QueryNumberList(reader, lengthName, &lengths);
    if (length.error != ERROR_SUCCESS) return length.error;
    // Checked before anything is stored: every base needs its own length, and the caller's array
    // holds MAX_DEVICE_WINDOWS entries.
    if (!length.present || lengths.size() != bases.size() || bases.size() > MAX_DEVICE_WINDOWS) {
        return ERROR_INVALID_DATA;
    }
    for (std::size_t i = 0; i < bases.size(); ++i) windows[i] = DEVICEWINDOW{bases[i], lengths[i]};
    *count = static_cast<DWORD>(bases.size());
    return ERROR_SUCCESS;
}

}  // namespace

namespace host::detail {

// Builds the answer in a local record and copies it out as the last step, so a bad value found
// late, such as IsrHandler, does not leave half an answer behind.
DWORD ReadIsrInfo(const ValueReader& reader, DDKISRINFO* info) {
    DDKISRINFO result{};
    result.cbSize = info->cbSize;
    result.dwIrq = IRQ_UNSPECIFIED;
    result.dwSysintr = 0;  // SYSINTR_NOP: no interrupt
    // An absent Irq is no error and keeps IRQ_UNSPECIFIED; a value of the wrong type ends the call
    // with ERROR_INVALID_DATA.
    if (const Read read = QueryDword(reader, u"Irq", &result.dwIrq); read.error != ERROR_SUCCESS) return read.error;
    if (const Read read = QueryDword(reader, u"SysIntr", &result.dwSysintr); read.error != ERROR_SUCCESS) {
        return read.error;
    }
    std::u16string dll;
    std::u16string handler;
    if (const Read read = QueryString(reader, u"IsrDll", &dll, DEVDLL_LEN); read.error != ERROR_SUCCESS) {
        return read.error;
    }
    if (const Read read = QueryString(reader, u"IsrHandler", &handler, DEVENTRY_LEN); read.error != ERROR_SUCCESS) {
        return read.error;
    }
    // copy adds no terminator. The strings still end in a null, because result starts zeroed and
    // QueryString's limit counts the terminator.
    dll.copy(result.szIsrDll, dll.size());
    handler.copy(result.szIsrHandler, handler.size());
    *info = result;
    return ERROR_SUCCESS;
}

// Works from either reader: DDKReg_GetWindowInfo passes an open key, while the bus access code
// passes a key path. Both kinds of window are optional, so a key with neither succeeds with two
// counts of 0.
DWORD ReadWindowInfo(const ValueReader& reader, DDKWINDOWINFO* info) {
    DDKWINDOWINFO result{};
    result.cbSize = info->cbSize;
    // Stays in place when the key has no InterfaceType, so the caller can tell that none was
    // given.
    result.dwInterfaceType = static_cast<DWORD>(InterfaceTypeUndefined);
    result.dwBusNumber = 0;
    if (const Read read = QueryDword(reader, u"InterfaceType", &result.dwInterfaceType); read.error != ERROR_SUCCESS) {
        return read.error;
    }
    if (const Read read = QueryDword(reader, u"BusNumber", &result.dwBusNumber); read.error != ERROR_SUCCESS) {
        return read.error;
    }
    if (DWORD error = ReadWindows(reader, u"IoBase", u"IoLen", &result.dwNumIoWindows, result.ioWindows);
        error != ERROR_SUCCESS) {
        return error;
    }
    if (DWORD error = ReadWindows(reader, u"MemBase", u"MemLen", &result.dwNumMemWindows, result.memWindows);
        error != ERROR_SUCCESS) {
        return error;
    }
    *info = result;
    return ERROR_SUCCESS;
}

}  // namespace host::detail

// On an error the caller's record is left as it was.
DWORD DDKReg_GetIsrInfo(HKEY deviceKey, PDDKISRINFO info) {
    // The caller sets cbSize beforehand. It must match exactly, because the whole record is
    // assigned on success.
    if (deviceKey == nullptr || info == nullptr || info->cbSize != sizeof(DDKISRINFO)) return ERROR_INVALID_PARAMETER;
    return host::detail::ReadIsrInfo(host::detail::KeyValueReader(deviceKey), info);
}

DWORD DDKReg_GetWindowInfo(HKEY deviceKey, PDDKWINDOWINFO info) {
    if (deviceKey == nullptr || info == nullptr || info->cbSize != sizeof(DDKWINDOWINFO)) {
        return ERROR_INVALID_PARAMETER;
    }
    return host::detail::ReadWindowInfo(host::detail::KeyValueReader(deviceKey), info);
}
