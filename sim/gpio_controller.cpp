/*
 * Models the pins as banks of latch, direction, input and edge words, from which each line's level
 * is computed rather than stored. Register writes, board-driven inputs and reset all change the
 * banks through Apply, which compares levels before and after, records enabled edges and then
 * calls the observers. dispatch_ is held across a change and its notifications and is taken before
 * state_, which is released before any observer runs. Reads and queries take only state_.
 */
#include "sim/gpio_controller.h"

#include <algorithm>

namespace sim {

namespace {

// None marks an offset that maps to no register; Read then gives 0 and Write changes no bank.
enum class Reg {
    None, Level, Direction, OutSet, OutClear, RiseEnable, FallEnable, EdgeStatus,
    DirSet, DirClear, RiseSet, RiseClear, FallSet, FallClear
};

struct Decoded {
    Reg reg = Reg::None;
    unsigned bank = 0;
};

// Banks 0-2 of the first seven registers are 4 bytes apart from their base; bank 3 sits 0x100
// further on. The set/clear registers added later hold all four banks in a row.
Decoded Decode(std::uint64_t offset) {
    static const struct {
        std::uint32_t base;
        Reg reg;
    } kLegacy[] = {
        {0x000, Reg::Level},      {0x00C, Reg::Direction},  {0x018, Reg::OutSet},
        {0x024, Reg::OutClear},   {0x030, Reg::RiseEnable}, {0x03C, Reg::FallEnable},
        {0x048, Reg::EdgeStatus},
    };
    static const struct {
        std::uint32_t base;
        Reg reg;
    } kGrouped[] = {
        {0x400, Reg::DirSet},  {0x420, Reg::DirClear},  {0x440, Reg::RiseSet},
        {0x460, Reg::RiseClear}, {0x480, Reg::FallSet}, {0x4A0, Reg::FallClear},
    };
    for (const auto& r : kLegacy) {
        for (unsigned bank = 0; bank < 3; ++bank) {
            // Offset 0x010 is 0x00C + 4 * 1, so it decodes to Direction, bank 1.
            if (offset == r.base + 4u * bank) return {r.reg, bank};
        }
        // Offset 0x10C is 0x00C + 0x100, so it decodes to Direction, bank 3.
        if (offset == r.base + 0x100u) return {r.reg, 3};
    }
    for (const auto& r : kGrouped) {
        if (offset >= r.base && offset < r.base + 16u) {
            // Offset 0x428 falls in the group at 0x420, and (0x428 - 0x420) / 4 gives DirClear,
            // bank 2.
            return {r.reg, static_cast<unsigned>((offset - r.base) / 4)};
        }
    }
    return {};
}

}  // namespace

GpioController::GpioController() = default;

// Every change of the banks has to pass through here, or its edges go unrecorded and its observers
// unheard. Observers may call back in on the same thread, since dispatch_ is recursive and state_
// is free by then.
template <typename F>
void GpioController::Apply(F&& f) {
    std::lock_guard<std::recursive_mutex> serial(dispatch_);
    std::vector<LineChange> changes;
    std::vector<Subscription> subs;
    {
        MutexLock lock(state_);
        std::uint32_t before[kBanks];
        // Levels are saved rather than latches, because a change of direction alone can also move
        // a pin: an input driven low whose latch is high rises when it becomes an output.
        for (unsigned b = 0; b < kBanks; ++b) before[b] = banks_[b].Level();
        f();
        for (unsigned b = 0; b < kBanks; ++b) {
            Bank& bank = banks_[b];
            const std::uint32_t after = bank.Level();
            // With before 0011 and after 0101 in binary, rising is 0100 and falling is 0010; the
            // lowest bit stayed high and is in neither.
            const std::uint32_t rising = ~before[b] & after;
            const std::uint32_t falling = before[b] & ~after;
            // The enables are those left by f, and detected edges add to the status bits until
            // they are cleared. Switching detection on records nothing by itself, as no level
            // moves.
            bank.edgeStatus |= (rising & bank.riseEnable) | (falling & bank.fallEnable);
            std::uint32_t changed = rising | falling;
            // Shifting changed right ends the loop after the highest changed line. Bit 9 of bank 3
            // is reported as GPIO 3 * 32 + 9 = 105.
            for (unsigned bit = 0; changed != 0; ++bit, changed >>= 1) {
                if (changed & 1u) changes.push_back({b * 32 + bit, ((after >> bit) & 1u) != 0});
            }
        }
        // Copied under the same lock as the change, so a subscription added later does not hear
        // this change. The copy is skipped when no level moved.
        if (!changes.empty()) subs = subscriptions_;
    }
    for (const LineChange& c : changes) {
        for (const Subscription& s : subs) {
            if (s.gpio != c.gpio) continue;
            // Skip observers removed by an earlier observer of this change.
            bool live;
            {
                MutexLock lock(state_);
                live = std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                   [&](const Subscription& x) { return x.id == s.id; });
            }
            if (live) s.observer(c.gpio, c.level);
        }
    }
}

std::uint32_t GpioController::Read(std::uint64_t offset, unsigned width) {
    // The low two address bits are dropped, so an access inside a word finds that word's register.
    const Decoded d = Decode(offset & ~std::uint64_t{3});
    MutexLock lock(state_);
    // Reads of unmapped offsets count too.
    ++reads_;
    std::uint32_t value = 0;
    if (d.reg != Reg::None) {
        const Bank& bank = banks_[d.bank];
        switch (d.reg) {
            case Reg::Level: value = bank.Level(); break;
            case Reg::Direction: value = bank.direction; break;
            case Reg::RiseEnable: value = bank.riseEnable; break;
            case Reg::FallEnable: value = bank.fallEnable; break;
            case Reg::EdgeStatus: value = bank.edgeStatus; break;
            default: value = 0; break;  // set/clear registers are write-only
        }
    }
    return width == 1 ? (value & 0xFFu) : value;
}

void GpioController::Write(std::uint64_t offset, unsigned width, std::uint32_t value) {
    const std::uint64_t aligned = offset & ~std::uint64_t{3};
    const Decoded d = Decode(aligned);
    {
        MutexLock lock(state_);
        // Logged before the register is looked at, so writes to unmapped or read-only offsets
        // appear as well, with the value as passed in, not cut to a byte.
        writes_.push_back({static_cast<std::uint32_t>(aligned), value});
    }
    if (d.reg == Reg::None) return;
    Apply([&]() TEVO_REQUIRES(state_) {
        Bank& bank = banks_[d.bank];
        // A byte store reaches the low byte of the register only.
        auto merge = [&](std::uint32_t old) {
            return width == 1 ? ((old & ~0xFFu) | (value & 0xFFu)) : value;
        };
        // For set and clear registers a byte store must leave the other lines alone, so the upper
        // bits become 0 here, whereas merge keeps the old upper bits of a read/write register.
        const std::uint32_t bits = width == 1 ? (value & 0xFFu) : value;
        switch (d.reg) {
            case Reg::Direction: bank.direction = merge(bank.direction); break;
            // The latch also changes while the line is an input; the pin shows it only once the
            // direction bit is set.
            case Reg::OutSet: bank.latch |= bits; break;
            case Reg::OutClear: bank.latch &= ~bits; break;
            case Reg::RiseEnable: bank.riseEnable = merge(bank.riseEnable); break;
            case Reg::FallEnable: bank.fallEnable = merge(bank.fallEnable); break;
            case Reg::EdgeStatus: bank.edgeStatus &= ~bits; break;
            case Reg::DirSet: bank.direction |= bits; break;
            case Reg::DirClear: bank.direction &= ~bits; break;
            case Reg::RiseSet: bank.riseEnable |= bits; break;
            case Reg::RiseClear: bank.riseEnable &= ~bits; break;
            case Reg::FallSet: bank.fallEnable |= bits; break;
            case Reg::FallClear: bank.fallEnable &= ~bits; break;
            default: break;  // level register is read-only
        }
    });
}

bool GpioController::Level(unsigned gpio) const {
    if (gpio >= kLines) return false;
    MutexLock lock(state_);
    return ((banks_[gpio / 32].Level() >> (gpio % 32)) & 1u) != 0;
}

bool GpioController::IsOutput(unsigned gpio) const {
    if (gpio >= kLines) return false;
    MutexLock lock(state_);
    return ((banks_[gpio / 32].direction >> (gpio % 32)) & 1u) != 0;
}

bool GpioController::OutputLatch(unsigned gpio) const {
    if (gpio >= kLines) return false;
    MutexLock lock(state_);
    return ((banks_[gpio / 32].latch >> (gpio % 32)) & 1u) != 0;
}

bool GpioController::EdgeDetected(unsigned gpio) const {
    if (gpio >= kLines) return false;
    MutexLock lock(state_);
    return ((banks_[gpio / 32].edgeStatus >> (gpio % 32)) & 1u) != 0;
}

void GpioController::DriveInput(unsigned gpio, bool level) {
    if (gpio >= kLines) return;
    // Driving a line that is an output stores the input without moving its level; the stored value
    // shows when the line is turned back to an input. Driving the level already present yields no
    // change and no call.
    Apply([&]() TEVO_REQUIRES(state_) {
        const std::uint32_t bit = 1u << (gpio % 32);
        Bank& bank = banks_[gpio / 32];
        bank.input = level ? (bank.input | bit) : (bank.input & ~bit);
    });
}

int GpioController::Subscribe(unsigned gpio, Observer observer) {
    MutexLock lock(state_);
    const int id = nextId_++;
    subscriptions_.push_back({id, gpio, std::move(observer)});
    return id;
}

void GpioController::Unsubscribe(int id) {
    // Waits for a notification round on another thread to finish; on the observer's own thread the
    // recursive mutex lets it through at once.
    std::lock_guard<std::recursive_mutex> serial(dispatch_);
    MutexLock lock(state_);
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [&](const Subscription& s) { return s.id == id; }),
                         subscriptions_.end());
}

std::vector<GpioController::RegisterWrite> GpioController::Writes() const {
    MutexLock lock(state_);
    return writes_;
}

std::uint64_t GpioController::ReadCount() const {
    MutexLock lock(state_);
    return reads_;
}

// Empties the record of accesses only; banks and subscriptions stay as they are.
void GpioController::ClearLog() {
    MutexLock lock(state_);
    writes_.clear();
    reads_ = 0;
}

void GpioController::Reset() {
    Apply([&]() TEVO_REQUIRES(state_) {
        for (Bank& bank : banks_) {
            // The board still drives its pins through a reset, so the input word is carried over.
            // Lines that were outputs may change level, and observers hear of it, but no edge is
            // recorded because the enables are already 0 when Apply compares.
            const std::uint32_t input = bank.input;
            bank = Bank{};
            bank.input = input;
        }
    });
}

}  // namespace sim
