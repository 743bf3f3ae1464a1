// Small helpers shared by the board tests: polling with a deadline (simulated time), registry access
// by path, and host threads running a plain function.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "sim/clock_wait.h"

namespace board_test {

// Polls every simulated millisecond until the predicate holds or the simulated deadline passes;
// returns the last result.
inline bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000) {
    return sim::PollUntil(predicate, std::chrono::milliseconds(timeoutMs));
}

// Creates the key or opens an existing one. The disposition is filled in but not passed on, so a
// caller can't tell which happened. The caller owns the returned handle and must close it; nullptr
// means the call failed.
inline HKEY CreateKey(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, &disposition) != 0) return nullptr;
    return key;
}

// Tests for the key by opening it, so any open error counts as absent. The handle is closed again
// at once.
inline bool KeyExists(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, 0, &key) != 0) return false;
    RegCloseKey(key);
    return true;
}

// Creates the key if it is missing, then stores the raw bytes under the given type. Nothing
// reports a failure: the value is then simply not there when the test reads it back.
inline void SetBytes(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
                     const void* data, DWORD size) {
    HKEY key = CreateKey(root, path);
    if (key == nullptr) return;
    RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

inline void SetDword(HKEY root, const std::u16string& path, const std::u16string& name, DWORD value) {
    SetBytes(root, path, name, REG_DWORD, &value, sizeof(value));
}

// A REG_SZ with its terminator.
inline void SetString(HKEY root, const std::u16string& path, const std::u16string& name,
                      const std::u16string& value) {
    // The size is in bytes and counts the terminator: u"ab" is (2 + 1) * 2 = 6 bytes.
    SetBytes(root, path, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

struct RegValue {
    DWORD type = 0;
    std::vector<std::uint8_t> bytes;
};

inline std::optional<RegValue> ReadValue(HKEY root, const std::u16string& path, const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, 0, &key) != 0) return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    // This first call passes no buffer and only asks for the size, so ERROR_MORE_DATA is as good
    // as success here. Any other error, such as a missing value, ends the read.
    if (result != 0 && result != static_cast<LONG>(ERROR_MORE_DATA)) {
        RegCloseKey(key);
        return std::nullopt;
    }
    RegValue value;
    value.type = type;
    value.bytes.resize(size);
    result = RegQueryValueExW(key, name.c_str(), nullptr, &type, value.bytes.data(), &size);
    RegCloseKey(key);
    if (result != 0) return std::nullopt;
    // The second call updates size to what it really wrote, so a value that shrank between the two
    // calls leaves no stale zeros at the end.
    value.bytes.resize(size);
    return value;
}

inline std::optional<DWORD> ReadDword(HKEY root, const std::u16string& path, const std::u16string& name) {
    auto value = ReadValue(root, path, name);
    // Only the length is checked, not the type: any value of exactly four bytes is read as a
    // DWORD.
    if (!value || value->bytes.size() != sizeof(DWORD)) return std::nullopt;
    DWORD result = 0;
    // Builds the number from the highest byte down, as the registry stores it little-endian: bytes
    // 64 00 00 00 give 0x64, which is 100.
    for (int i = 3; i >= 0; --i) result = (result << 8) | value->bytes[i];
    return result;
}

// The UTF-16 units of a value's bytes.
inline std::u16string Units(const std::vector<std::uint8_t>& bytes) {
    std::u16string units;
    // An odd last byte is dropped, and a stored terminator stays in the result as a zero unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return units;
}

// A platform thread running a function object.
class PlatformThread {
public:
    explicit PlatformThread(std::function<DWORD()> body) : body_(std::move(body)) {
        // The thread may enter body_ before this constructor returns; body_ is already initialised
        // by then, because members are set up before the constructor body runs.
        handle_ = CreateThread(nullptr, 0, &PlatformThread::Entry, this, 0, nullptr);
    }
    ~PlatformThread() {
        if (handle_ != nullptr) {
            WaitForSingleObject(handle_, 10000);
            CloseHandle(handle_);
        }
    }
    // The running thread holds a pointer to this object, and a copy would close the same handle a
    // second time.
    PlatformThread(const PlatformThread&) = delete;
    PlatformThread& operator=(const PlatformThread&) = delete;
    HANDLE handle() const { return handle_; }
    // Returns false on a timeout. The handle stays open, so a test may call this again and the
    // destructor can still wait.
    bool Join(DWORD timeoutMs) { return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0; }

private:
    static DWORD Entry(LPVOID self) { return static_cast<PlatformThread*>(self)->body_(); }
    std::function<DWORD()> body_;
    HANDLE handle_ = nullptr;
};

}  // namespace board_test
