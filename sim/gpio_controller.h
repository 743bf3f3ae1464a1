// The processor's GPIO controller: 128 lines in four banks of 32.
//
// Register map (32-bit registers; bit n of a bank register is GPIO 32*bank + n):
//   level      GPLR   0x000 0x004 0x008 0x100   read-only: the level on each pin
//   direction  GPDR   0x00C 0x010 0x014 0x10C   read/write: 1 = output
//   out set    GPSR   0x018 0x01C 0x020 0x118   write 1s: output latch high
//   out clear  GPCR   0x024 0x028 0x02C 0x124   write 1s: output latch low
//   rise en.   GRER   0x030 0x034 0x038 0x130   read/write: rising-edge detect enable
//   fall en.   GFER   0x03C 0x040 0x044 0x13C   read/write: falling-edge detect enable
//   edge stat  GEDR   0x048 0x04C 0x050 0x148   read; write 1s to clear
//   dir set    GSDR   0x400 0x404 0x408 0x40C   write 1s: to output
//   dir clear  GCDR   0x420 0x424 0x428 0x42C   write 1s: to input
//   GSRER/GCRER 0x440/0x460, GSFER/GCFER 0x480/0x4A0 (+4 per bank): set/clear the edge enables
// Set/clear registers read 0. Writing a set or clear word changes only the lines whose bits are 1.
//
// A pin's level is its output latch while it is an output, and what the board drives into it
// (DriveInput) while it is an input. Observers hear every change of a line's level, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/mutex.h"

namespace sim {

class GpioController : public BusDevice {
public:
    static constexpr unsigned kLines = 128;
    static constexpr unsigned kBanks = 4;

    using Observer = std::function<void(unsigned gpio, bool level)>;

    struct RegisterWrite {
        std::uint32_t offset;
        std::uint32_t value;
    };

    GpioController();

    std::uint32_t Read(std::uint64_t offset, unsigned width) override;
    void Write(std::uint64_t offset, unsigned width, std::uint32_t value) override;
    std::string Name() const override { return "gpio"; }

    // Line state, for tests and board wiring.
    bool Level(unsigned gpio) const;
    bool IsOutput(unsigned gpio) const;
    bool OutputLatch(unsigned gpio) const;
    bool EdgeDetected(unsigned gpio) const;
    // What the board drives into a pin (seen while the pin is an input); also the pull level of
    // an unconnected pin.
    void DriveInput(unsigned gpio, bool level);

    // Called on the thread that made the change, after the change, never under the controller's
    // state lock; an observer may read the controller. Changes are delivered one at a time.
    int Subscribe(unsigned gpio, Observer observer);
    // After it returns the observer is not running and will not run again (unless called from
    // inside that observer).
    void Unsubscribe(int id);

    // Every register write in order (set, clear, direction ...), and the count of reads.
    std::vector<RegisterWrite> Writes() const;
    std::uint64_t ReadCount() const;
    void ClearLog();

    // Back to reset: every line an input, latches low, edge detection off; driven inputs stay.
    void Reset();

private:
    struct Bank {
        std::uint32_t latch = 0;
        std::uint32_t direction = 0;
        std::uint32_t input = 0;
        std::uint32_t riseEnable = 0;
        std::uint32_t fallEnable = 0;
        std::uint32_t edgeStatus = 0;
        std::uint32_t Level() const { return (direction & latch) | (~direction & input); }
    };
    struct Subscription {
        int id;
        unsigned gpio;
        Observer observer;
    };
    struct LineChange {
        unsigned gpio;
        bool level;
    };

    // Applies f to the banks under the state lock, then tells observers of the level changes.
    // f runs with state_ held (annotate it TEVO_REQUIRES(state_)).
    template <typename F>
    void Apply(F&& f) TEVO_EXCLUDES(state_);

    // Serialises changes and their notification. Recursive: observers run under it and may change
    // the controller again, or unsubscribe, from inside. Not annotated: clang's analysis has no
    // re-entrant capability, and it guards no field (state_ does).
    mutable std::recursive_mutex dispatch_;
    mutable Mutex state_;
    Bank banks_[kBanks] TEVO_GUARDED_BY(state_);
    std::vector<Subscription> subscriptions_ TEVO_GUARDED_BY(state_);
    int nextId_ TEVO_GUARDED_BY(state_) = 1;
    std::vector<RegisterWrite> writes_ TEVO_GUARDED_BY(state_);
    std::uint64_t reads_ TEVO_GUARDED_BY(state_) = 0;
};

}  // namespace sim
