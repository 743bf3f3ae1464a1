// The processor's clock-control unit: six 32-bit registers; the unit clock-enable word at 0x0C
// switches the peripheral clocks (bit 21, 22, 23: the three board UARTs). Observers hear every
// write of the clock-enable word with the bits before and after.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/mutex.h"

namespace sim {

class ClockUnit : public BusDevice {
public:
    static constexpr std::uint32_t kClockEnableOffset = 0x0C;
    static constexpr unsigned kRegisters = 6;

    using Observer = std::function<void(std::uint32_t before, std::uint32_t after)>;

    explicit ClockUnit(std::uint32_t clockEnableReset = 0);

    std::uint32_t Read(std::uint64_t offset, unsigned width) override;
    void Write(std::uint64_t offset, unsigned width, std::uint32_t value) override;
    std::string Name() const override { return "clock-unit"; }

    std::uint32_t ClockEnable() const;
    bool ClockEnabled(unsigned bit) const;
    // Test access: sets the word as the hardware would after a write (observers run).
    void SetClockEnable(std::uint32_t value);
    std::uint32_t Register(std::uint32_t offset) const;
    // Every value written to the clock-enable word, in order.
    std::vector<std::uint32_t> ClockEnableWrites() const;

    // Called after each write of the clock-enable word on the writing thread, one at a time.
    int Subscribe(Observer observer);
    void Unsubscribe(int id);

private:
    void Store(std::uint32_t offset, std::uint32_t value, unsigned width);

    // Serialises writes of the word with their notification. Recursive: an observer runs under it
    // and may write the word again (or unsubscribe) from inside. Not annotated: clang's analysis
    // has no re-entrant capability, and it guards no field (state_ does).
    mutable std::recursive_mutex dispatch_;
    mutable Mutex state_;
    std::uint32_t regs_[kRegisters] TEVO_GUARDED_BY(state_) = {};
    std::vector<std::uint32_t> enableWrites_ TEVO_GUARDED_BY(state_);
    std::vector<std::pair<int, Observer>> observers_ TEVO_GUARDED_BY(state_);
    int nextId_ TEVO_GUARDED_BY(state_) = 1;
};

}  // namespace sim
