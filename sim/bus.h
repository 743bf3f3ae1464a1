// The simulated system bus: devices attach to address ranges in I/O or memory space. An access
// that hits no device reads 0xFF (an empty bus), is counted and can be traced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock_wait.h"
#include "sim/mutex.h"

namespace sim {

enum class Space { Io, Memory };

class BusDevice {
public:
    virtual ~BusDevice() = default;
    // offset is relative to the device's base; width is 1 or 4 bytes. A byte access of a 32-bit
    // register reads or writes its low byte.
    virtual std::uint32_t Read(std::uint64_t offset, unsigned width) = 0;
    virtual void Write(std::uint64_t offset, unsigned width, std::uint32_t value) = 0;
    // Bus power of the device: off loses register contents until they are written again.
    virtual void SetPowered(bool powered) { (void)powered; }
    // Processor time one access takes, charged to the accessing thread on the simulation's clock.
    virtual std::chrono::nanoseconds AccessCost() const { return std::chrono::nanoseconds(100); }
    virtual std::string Name() const = 0;
};

struct BusAccess {
    Space space;
    std::uint64_t address;
    unsigned width;
    bool write;
    std::uint32_t value;
    const BusDevice* device;  // null for a stray access
};

// What an empty bus returns for a read of the given width (all data lines high).
constexpr std::uint32_t EmptyBusValue(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
}

class Bus {
public:
    static Bus& Instance();

    // Attaches the range to the device; a device may own several ranges. A range that overlaps
    // one already attached in the same space, a zero length or a null device is refused (false).
    bool Attach(Space space, std::uint64_t base, std::uint64_t length, BusDevice* device);
    // Removes every range of the device and waits until no access of another thread is still
    // inside it, so the device may be destroyed afterwards. Must not be called while holding a
    // lock that the device's Read/Write take.
    void Detach(BusDevice* device);
    // The device whose range holds the address, or null.
    BusDevice* Find(Space space, std::uint64_t address, std::uint64_t* offset = nullptr) const;

    // Device calls are made without holding the bus lock: devices have their own locks and may
    // raise interrupt lines from inside an access.
    std::uint32_t Read(Space space, std::uint64_t address, unsigned width);
    void Write(Space space, std::uint64_t address, unsigned width, std::uint32_t value);

    // Counts and traces an access that reached no device by another path (the host's accessors
    // given an address that is not mapped). access.device is ignored (treated as null).
    void NoteStray(const BusAccess& access);

    std::uint64_t StrayAccesses() const;
    // Accesses that reached a device.
    std::uint64_t DeviceAccesses() const;
    // Called for every access (device or stray) while set; pass an empty function to stop. The
    // tracer runs on the accessing thread after the access, outside the bus lock; an access that
    // was already under way when the tracer was cleared may still reach it.
    void SetTracer(std::function<void(const BusAccess&)> tracer);

private:
    // Accesses of one device under way, so that Detach can wait for them.
    struct DeviceState {
        BusDevice* device;  // set before the state is shared
        std::atomic<unsigned> inFlight{0};
    };
    struct Range {
        Space space;
        std::uint64_t base;
        std::uint64_t length;
        std::shared_ptr<DeviceState> state;
    };
    using Tracer = std::shared_ptr<const std::function<void(const BusAccess&)>>;

    // The device at the address, counted as accessed, or null. The state is held for the access,
    // so a device that detaches itself from inside one is not freed under it.
    std::shared_ptr<DeviceState> BeginAccess(Space space, std::uint64_t address, std::uint64_t* offset);
    void EndAccess(DeviceState& state);
    Tracer CurrentTracer() const;

    // Accesses take it shared (the hot path never blocks on another access); attaching and
    // detaching take it exclusively.
    mutable SharedMutex mutex_;
    std::vector<Range> ranges_ TEVO_GUARDED_BY(mutex_);
    // Changes with every attach and detach: a thread's cached range holds while it is unchanged.
    std::atomic<std::uint64_t> version_{1};
    Mutex idleMutex_;  // orders Detach's wait with the notifies of finished accesses
    ClockCondition idle_;
    std::atomic<unsigned> detachWaiters_{0};
    std::atomic<std::uint64_t> strays_{0};
    std::atomic<std::uint64_t> deviceAccesses_{0};
    std::atomic<bool> tracing_{false};
    Tracer tracer_ TEVO_GUARDED_BY(mutex_);
};

}  // namespace sim
