// Test helpers for the DDK and bus seam: a bus device that records every access in order, and
// small registry helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/registry.h"
#include "sim/bus.h"

namespace hosttest {

// One entry of the access log. For a read, value is what the device returned; for a write it is
// the value passed in, not the merged register. The defaulted comparison lets tests compare whole
// sequences.
struct RecordedAccess {
    std::uint64_t offset;
    unsigned width;
    bool write;
    std::uint32_t value;
    bool operator==(const RecordedAccess&) const = default;
};

// 32-bit registers 4 bytes apart; a byte access reads or writes the low byte of the register that
// holds the offset, as the board UART's register file does. Power off clears every register.
class RecordingDevice : public sim::BusDevice {
public:
    explicit RecordingDevice(std::string name = "recorder") : name_(std::move(name)) {}

    // Reads, logs and copies the hook under one lock, so the log keeps the order in which
    // registers were touched. Clearing the two low offset bits picks the register: offset 6 uses
    // the one at 4. A register never written is created as zero.
    std::uint32_t Read(std::uint64_t offset, unsigned width) override {
        std::function<void()> hook;
        std::uint32_t value;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::uint32_t reg = registers_[offset & ~std::uint64_t{3}];
            // Width 1 gives the low byte whatever the offset within the register: with 0x12345678
            // stored, offsets 4 and 6 both give 0x78.
            value = width == 1 ? (reg & 0xFFu) : reg;
            if (returnWideBytes_) value = reg;  // a careless device: the bus must still trim it
            accesses_.push_back(RecordedAccess{offset, width, false, value});
            hook = onAccess_;
        }
        // The mutex is not recursive, so a hook that calls Register or SetRegister would deadlock
        // if it ran under the lock.
        if (hook) hook();
        return value;
    }

    void Write(std::uint64_t offset, unsigned width, std::uint32_t value) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::uint32_t& reg = registers_[offset & ~std::uint64_t{3}];
            // A byte write keeps the upper 24 bits: 0x11223344 written with 0xAB becomes
            // 0x112233AB.
            reg = width == 1 ? ((reg & ~0xFFu) | (value & 0xFFu)) : value;
            accesses_.push_back(RecordedAccess{offset, width, true, value});
            hook = onAccess_;
        }
        if (hook) hook();
    }

    // Only the registers are lost on power off; the logs of accesses and power calls stay.
    void SetPowered(bool powered) override {
        std::lock_guard<std::mutex> lock(mutex_);
        powerCalls_.push_back(powered);
        if (!powered) registers_.clear();
    }

    std::string Name() const override { return name_; }

    // Returns a copy, so the caller can walk it while other threads add accesses.
    std::vector<RecordedAccess> Accesses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accesses_;
    }
    std::vector<bool> PowerCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return powerCalls_;
    }
    // Neither logs an access nor runs the hook. It uses find because operator[] would insert a
    // missing register, which a const method cannot do.
    std::uint32_t Register(std::uint64_t offset) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = registers_.find(offset & ~std::uint64_t{3});
        return it == registers_.end() ? 0 : it->second;
    }
    void SetRegister(std::uint64_t offset, std::uint32_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        registers_[offset & ~std::uint64_t{3}] = value;
    }
    void SetReturnWideBytes(bool wide) {
        std::lock_guard<std::mutex> lock(mutex_);
        returnWideBytes_ = wide;
    }
    // Runs after every access, outside the device's lock (the access itself is still in progress).
    void SetOnAccess(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onAccess_ = std::move(hook);
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint32_t> registers_;
    std::vector<RecordedAccess> accesses_;
    std::vector<bool> powerCalls_;
    bool returnWideBytes_ = false;
    std::function<void()> onAccess_;
};

// Attaches for the scope of a test and detaches again.
class ScopedAttach {
public:
    ScopedAttach(sim::Space space, std::uint64_t base, std::uint64_t length, sim::BusDevice* device)
        : device_(device), attached_(sim::Bus::Instance().Attach(space, base, length, device)) {}
    // The device is not owned and must outlive this object, so declare it first.
    ~ScopedAttach() { sim::Bus::Instance().Detach(device_); }
    bool attached() const { return attached_; }

private:
    sim::BusDevice* device_;
    bool attached_;
};

// Opens the key if it already exists. The caller owns the result and closes it; null means the
// call failed.
inline HKEY CreateKey(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, &disposition) != ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

inline LONG SetDword(HKEY key, const std::u16string& name, DWORD value) {
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// The size includes the terminator: "COM1" is 5 characters, 10 bytes.
inline LONG SetString(HKEY key, const std::u16string& name, const std::u16string& value, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Each item gets a terminator and the list gets one more: {"a", "bc"} becomes a, 0, b, c, 0, 0,
// which is 12 bytes. An empty item would read as the end of the list.
inline LONG SetMultiString(HKEY key, const std::u16string& name, const std::vector<std::u16string>& items) {
    std::u16string data;
    for (const auto& item : items) {
        data += item;
        data.push_back(u'\0');
    }
    data.push_back(u'\0');
    return RegSetValueExW(key, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * sizeof(char16_t)));
}

}  // namespace hosttest
