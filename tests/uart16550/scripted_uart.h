// A register-level stand-in for a 16550 on the simulated bus: it records every access (register
// index, direction, value) and answers reads from a script, so tests can state the exact register
// sequence an operation produces. IER, LCR, MCR and SCR read back what was written; the divisor
// latch is kept apart while DLAB is set; IIR, LSR, MSR and RBR answer from their scripts and fall
// back to a fixed value.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace u16550test {

enum Reg : unsigned { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

struct Access {
    bool write;
    unsigned reg;
    std::uint8_t value;
    bool operator==(const Access& other) const {
        return write == other.write && reg == other.reg && value == other.value;
    }
};

inline Access W(unsigned reg, std::uint8_t value) { return Access{true, reg, value}; }
inline Access R(unsigned reg, std::uint8_t value) { return Access{false, reg, value}; }

inline std::ostream& operator<<(std::ostream& out, const Access& a) {
    static const char* const names[] = {"RBR/THR", "IER", "IIR/FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};
    return out << (a.write ? "W " : "R ") << (a.reg < 8 ? names[a.reg] : "?") << " 0x" << std::hex
               << static_cast<unsigned>(a.value) << std::dec;
}

class ScriptedUart : public sim::BusDevice {
public:
    explicit ScriptedUart(unsigned stride = 1) : stride_(stride) {
        value_[IIR] = 0x01;  // nothing pending
        value_[LSR] = 0x60;  // transmitter empty
        value_[MSR] = 0x00;
    }

    std::uint32_t Read(std::uint64_t offset, unsigned width) override {
        (void)width;
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned reg = RegOf(offset);
        std::uint8_t v;
        if (reg >= 8) {
            v = 0xFF;
        } else if (!script_[reg].empty()) {
            v = script_[reg].front();
            script_[reg].pop_front();
        } else if ((lcr_ & 0x80) != 0 && reg == DLL) {
            v = dll_;
        } else if ((lcr_ & 0x80) != 0 && reg == DLM) {
            v = dlm_;
        } else if (reg == LCR) {
            v = lcr_;
        } else {
            v = value_[reg];
        }
        log_.push_back(Access{false, reg, v});
        std::function<void(unsigned)> hook = onRead_;
        lock.unlock();
        if (hook) hook(reg);  // outside the device lock: it may run driver code on other threads
        return v;
    }

    void Write(std::uint64_t offset, unsigned width, std::uint32_t value) override {
        (void)width;
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned reg = RegOf(offset);
        const auto v = static_cast<std::uint8_t>(value);
        log_.push_back(Access{true, reg, v});
        if ((lcr_ & 0x80) != 0 && reg == DLL) {
            dll_ = v;
        } else if ((lcr_ & 0x80) != 0 && reg == DLM) {
            dlm_ = v;
        } else if (reg == LCR) {
            lcr_ = v;
        } else if (reg == IER || reg == MCR || reg == SCR) {
            value_[reg] = v;
        } else if (reg == FCR) {
            fcr_ = v;
        } else if (reg == THR) {
            thr_.push_back(v);
        }
    }

    std::string Name() const override { return "scripted-16550"; }

    // Reads of the register answer these values in order, then the fallback.
    void Script(unsigned reg, std::vector<std::uint8_t> values) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto v : values) script_[reg].push_back(v);
    }
    // The fallback value of a register (IIR, LSR, MSR, RBR) or the current value of IER/MCR/SCR.
    void Set(unsigned reg, std::uint8_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reg == LCR) lcr_ = value; else value_[reg] = value;
    }
    std::uint8_t Value(unsigned reg) {
        std::lock_guard<std::mutex> lock(mutex_);
        return reg == LCR ? lcr_ : value_[reg];
    }
    // Runs after every read with the register read.
    void OnRead(std::function<void(unsigned)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onRead_ = std::move(hook);
    }
    std::uint8_t LastFcr() { std::lock_guard<std::mutex> lock(mutex_); return fcr_; }
    unsigned Divisor() { std::lock_guard<std::mutex> lock(mutex_); return dll_ | (dlm_ << 8); }
    std::vector<std::uint8_t> Transmitted() { std::lock_guard<std::mutex> lock(mutex_); return thr_; }
    std::vector<Access> TakeLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Access> out;
        out.swap(log_);
        return out;
    }
    std::vector<Access> Writes() {
        std::vector<Access> out;
        for (const Access& a : TakeLog()) if (a.write) out.push_back(a);
        return out;
    }
    unsigned misaligned() { std::lock_guard<std::mutex> lock(mutex_); return misaligned_; }

private:
    unsigned RegOf(std::uint64_t offset) {
        if (offset % stride_ != 0) ++misaligned_;
        return static_cast<unsigned>(offset / stride_);
    }

    std::mutex mutex_;
    unsigned stride_;
    std::uint8_t value_[8] = {};
    std::uint8_t lcr_ = 0;
    std::uint8_t fcr_ = 0;
    std::uint8_t dll_ = 0;
    std::uint8_t dlm_ = 0;
    std::deque<std::uint8_t> script_[8];
    std::vector<std::uint8_t> thr_;
    std::vector<Access> log_;
    std::function<void(unsigned)> onRead_;
    unsigned misaligned_ = 0;
};

// Attaches a device for the life of the object.
class Attached {
public:
    Attached(sim::Space space, std::uint64_t base, std::uint64_t length, sim::BusDevice* device)
        : device_(device), ok_(sim::Bus::Instance().Attach(space, base, length, device)) {}
    ~Attached() { sim::Bus::Instance().Detach(device_); }
    bool ok() const { return ok_; }

private:
    sim::BusDevice* device_;
    bool ok_;
};

}  // namespace u16550test
