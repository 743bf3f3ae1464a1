/*
 * Holds the register file and turns each store to the clock-enable word into a log entry and a
 * round of observer calls. Bus writes and SetClockEnable both go through Store, which keeps
 * dispatch_ for the whole round but state_ only for short stretches, so an observer can read the
 * unit back. The read methods take state_ alone and may therefore return a new value before its
 * observers have run.
 */
#include "sim/clock_unit.h"

#include <algorithm>

namespace sim {

ClockUnit::ClockUnit(std::uint32_t clockEnableReset) {
    regs_[kClockEnableOffset / 4] = clockEnableReset;
}

std::uint32_t ClockUnit::Read(std::uint64_t offset, unsigned width) {
    MutexLock lock(state_);
    const std::uint64_t index = offset / 4;
    const std::uint32_t value = index < kRegisters ? regs_[index] : 0;
    return width == 1 ? (value & 0xFFu) : value;
}

void ClockUnit::Write(std::uint64_t offset, unsigned width, std::uint32_t value) {
    // Store indexes regs_ without a check, so the bound is kept here: 0x17 / 4 = 5 is the last
    // register, 0x18 / 4 = 6 is dropped.
    if (offset / 4 >= kRegisters) return;
    Store(static_cast<std::uint32_t>(offset & ~std::uint64_t{3}), value, width);
}

void ClockUnit::Store(std::uint32_t offset, std::uint32_t value, unsigned width) {
    // Taken before state_, the same order as in Unsubscribe; the reverse order in either place
    // could deadlock.
    std::lock_guard<std::recursive_mutex> serial(dispatch_);
    std::uint32_t before, after;
    std::vector<std::pair<int, Observer>> observers;
    {
        MutexLock lock(state_);
        std::uint32_t& reg = regs_[offset / 4];
        before = reg;
        // A byte store replaces the low byte only: 0x11223344 with 0xAB becomes 0x112233AB.
        reg = width == 1 ? ((reg & ~0xFFu) | (value & 0xFFu)) : value;
        after = reg;
        if (offset != kClockEnableOffset) return;
        enableWrites_.push_back(after);
        // Copied so that the calls below run without state_ and an observer may subscribe during
        // the loop; the newcomer first hears the next write.
        observers = observers_;
    }
    for (auto& [id, observer] : observers) {
        bool live;
        {
            MutexLock lock(state_);
            const auto key = id;  // clang 14 lambdas cannot capture a structured binding
            live = std::any_of(observers_.begin(), observers_.end(),
                               [key](const auto& o) { return o.first == key; });
        }
        // An earlier observer of this round may have unsubscribed this one, hence the fresh look
        // at the list.
        if (live) observer(before, after);
    }
}

std::uint32_t ClockUnit::ClockEnable() const {
    MutexLock lock(state_);
    return regs_[kClockEnableOffset / 4];
}

bool ClockUnit::ClockEnabled(unsigned bit) const {
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    return bit < 32 && ((ClockEnable() >> bit) & 1u) != 0;
}

void ClockUnit::SetClockEnable(std::uint32_t value) { Store(kClockEnableOffset, value, 4); }

std::uint32_t ClockUnit::Register(std::uint32_t offset) const {
    MutexLock lock(state_);
    return offset / 4 < kRegisters ? regs_[offset / 4] : 0;
}

std::vector<std::uint32_t> ClockUnit::ClockEnableWrites() const {
    MutexLock lock(state_);
    return enableWrites_;
}

int ClockUnit::Subscribe(Observer observer) {
    MutexLock lock(state_);
    const int id = nextId_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void ClockUnit::Unsubscribe(int id) {
    std::lock_guard<std::recursive_mutex> serial(dispatch_);
    MutexLock lock(state_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const auto& o) { return o.first == id; }),
                     observers_.end());
}

}  // namespace sim
