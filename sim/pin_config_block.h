// The processor's pin-configuration block: 0x700 bytes of 32-bit registers that select each pin's
// function. The values mean nothing to the simulation; every write is kept in order so tests can
// check what was programmed and in which sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/mutex.h"

namespace sim {

class PinConfigBlock : public BusDevice {
public:
    static constexpr std::uint32_t kLength = 0x700;

    struct RegisterWrite {
        std::uint32_t offset;
        std::uint32_t value;
        bool operator==(const RegisterWrite&) const = default;
    };

    std::uint32_t Read(std::uint64_t offset, unsigned width) override;
    void Write(std::uint64_t offset, unsigned width, std::uint32_t value) override;
    std::string Name() const override { return "pin-config"; }

    std::uint32_t Register(std::uint32_t offset) const;
    std::vector<RegisterWrite> Writes() const;
    // The writes made to one register, in order.
    std::vector<std::uint32_t> WritesTo(std::uint32_t offset) const;
    std::optional<std::uint32_t> LastWrite(std::uint32_t offset) const;
    void ClearLog();

private:
    mutable Mutex mutex_;
    std::uint32_t regs_[kLength / 4] TEVO_GUARDED_BY(mutex_) = {};
    std::vector<RegisterWrite> writes_ TEVO_GUARDED_BY(mutex_);
};

}  // namespace sim
