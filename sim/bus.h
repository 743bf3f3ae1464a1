// The simulated system bus: devices attach to address ranges in I/O or memory space. An access
// that hits no device reads 0xFF (an empty bus), is counted and can be traced.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

class Bus {
public:
    static Bus& Instance();

    void Attach(Space space, std::uint64_t base, std::uint64_t length, BusDevice* device);
    void Detach(BusDevice* device);
    // The device whose range holds the address, or null.
    BusDevice* Find(Space space, std::uint64_t address, std::uint64_t* offset = nullptr) const;

    std::uint32_t Read(Space space, std::uint64_t address, unsigned width);
    void Write(Space space, std::uint64_t address, unsigned width, std::uint32_t value);

    std::uint64_t StrayAccesses() const;
    // Called for every access (device or stray) while set; pass an empty function to stop.
    void SetTracer(std::function<void(const BusAccess&)> tracer);

private:
    struct Range {
        Space space;
        std::uint64_t base;
        std::uint64_t length;
        BusDevice* device;
    };
    mutable std::mutex mutex_;
    std::vector<Range> ranges_;
    std::uint64_t strays_ = 0;
    std::function<void(const BusAccess&)> tracer_;
};

}  // namespace sim
