/*
 * Routes each read or write to the device whose attached range holds the address. The lookup, the
 * counters and the tracer copy happen under mutex_, while the device and the tracer are called
 * without it. A per-device count of running accesses, raised in the same lock hold as the lookup,
 * lets Detach wait until other threads have left the device. A thread-local list of the devices a
 * thread is inside keeps Detach from waiting for its own caller.
 */
#include "sim/bus.h"

#include <algorithm>

namespace sim {

namespace {

// Devices the calling thread is currently inside, so that a device that detaches itself from
// within one of its own accesses does not wait for itself.
thread_local std::vector<const BusDevice*> t_activeDevices;

std::uint32_t MaskToWidth(std::uint32_t value, unsigned width) {
    if (width == 1) return value & 0xFFu;
    if (width == 2) return value & 0xFFFFu;
    return value;
}

// The subtractions are unsigned, so the one with the lower base first wraps to a huge value and
// the other decides. For 0x3F8 and 0x400, both of length 8, the distance 8 is not below 8: no
// overlap. With 0x3FF as the second base the distance is 7, and they overlap.
bool Overlaps(std::uint64_t base1, std::uint64_t length1, std::uint64_t base2, std::uint64_t length2) {
    // Half-open ranges [base, base + length), written without overflow at the top of the space.
    return base1 - base2 < length2 || base2 - base1 < length1;
}

}  // namespace

Bus& Bus::Instance() {
    // Never destroyed: device threads may still touch the bus while the process exits.
    static Bus* bus = new Bus;
    return *bus;
}

bool Bus::Attach(Space space, std::uint64_t base, std::uint64_t length, BusDevice* device) {
    // Using length - 1 admits a range that ends exactly at the top of the address space. The zero
    // test must come first, since 0 - 1 would wrap.
    if (device == nullptr || length == 0 || base + (length - 1) < base) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Range& range : ranges_) {
        if (range.space == space && Overlaps(base, length, range.base, range.length)) return false;
    }
    ranges_.push_back(Range{space, base, length, device});
    return true;
}

void Bus::Detach(BusDevice* device) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Ranges go first, so no new access can find the device and the wait below only has to outlast
    // those already running.
    std::erase_if(ranges_, [device](const Range& range) { return range.device == device; });
    // Accesses this thread has open cannot end until Detach returns, so they are left out of the
    // wait. If a device detaches itself inside its Write while another thread reads it, the count
    // is 2, own is 1, and the wait ends at 1.
    const unsigned own = static_cast<unsigned>(std::count(t_activeDevices.begin(), t_activeDevices.end(), device));
    ++detachWaiters_;
    idle_.wait(lock, [&] {
        auto it = inFlight_.find(device);
        return it == inFlight_.end() || it->second <= own;
    });
    --detachWaiters_;
    // With accesses of its own still open, the entry has to stay for EndDeviceAccess to count
    // down.
    if (own == 0) inFlight_.erase(device);
}

const Bus::Range* Bus::FindLocked(Space space, std::uint64_t address) const {
    for (const Range& range : ranges_) {
        // An address below the base wraps to a huge difference, so one comparison checks both ends
        // of the range.
        if (range.space == space && address - range.base < range.length) return &range;
    }
    return nullptr;
}

BusDevice* Bus::Find(Space space, std::uint64_t address, std::uint64_t* offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Range* range = FindLocked(space, address);
    if (range == nullptr) return nullptr;
    if (offset != nullptr) *offset = address - range->base;
    return range->device;
}

// Needs mutex_ held since FindLocked; if it were released in between, Detach could finish before
// the access was counted.
void Bus::BeginDeviceAccess(BusDevice* device) {
    ++inFlight_[device];
    ++deviceAccesses_;
    t_activeDevices.push_back(device);
}

void Bus::EndDeviceAccess(BusDevice* device) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count stays in the map at zero: no allocation per access; Detach removes it.
        auto it = inFlight_.find(device);
        if (it != inFlight_.end() && it->second > 0) --it->second;
        wake = detachWaiters_ > 0;
    }
    auto pos = std::find(t_activeDevices.rbegin(), t_activeDevices.rend(), device);
    // Removes the innermost matching entry, as accesses can nest: ending A in the list A, B, A
    // leaves A, B. The next(pos).base() form turns the reverse iterator into a forward one for the
    // same element.
    if (pos != t_activeDevices.rend()) t_activeDevices.erase(std::next(pos).base());
    if (wake) idle_.notify_all();
}

std::uint32_t Bus::Read(Space space, std::uint64_t address, unsigned width) {
    BusDevice* device = nullptr;
    std::uint64_t offset = 0;
    Tracer tracer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const Range* range = FindLocked(space, address)) {
            device = range->device;
            offset = address - range->base;
            BeginDeviceAccess(device);
        } else {
            ++strays_;
        }
        // Copying the shared pointer keeps this tracer alive for the call below even if SetTracer
        // replaces it meanwhile.
        tracer = tracer_;
    }
    std::uint32_t value;
    if (device != nullptr) {
        value = MaskToWidth(device->Read(offset, width), width);
        EndDeviceAccess(device);
    } else {
        value = EmptyBusValue(width);
    }
    if (tracer) (*tracer)(BusAccess{space, address, width, false, value, device});
    return value;
}

void Bus::Write(Space space, std::uint64_t address, unsigned width, std::uint32_t value) {
    BusDevice* device = nullptr;
    std::uint64_t offset = 0;
    Tracer tracer;
    value = MaskToWidth(value, width);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const Range* range = FindLocked(space, address)) {
            device = range->device;
            offset = address - range->base;
            BeginDeviceAccess(device);
        } else {
            ++strays_;
        }
        tracer = tracer_;
    }
    if (device != nullptr) {
        device->Write(offset, width, value);
        EndDeviceAccess(device);
    }
    if (tracer) (*tracer)(BusAccess{space, address, width, true, value, device});
}

void Bus::NoteStray(const BusAccess& access) {
    Tracer tracer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++strays_;
        tracer = tracer_;
    }
    if (tracer) {
        BusAccess stray = access;
        stray.device = nullptr;
        (*tracer)(stray);
    }
}

std::uint64_t Bus::StrayAccesses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strays_;
}

std::uint64_t Bus::DeviceAccesses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceAccesses_;
}

void Bus::SetTracer(std::function<void(const BusAccess&)> tracer) {
    Tracer next;
    // An empty function leaves the pointer null, which is what the accessors test before tracing.
    if (tracer) next = std::make_shared<const std::function<void(const BusAccess&)>>(std::move(tracer));
    std::lock_guard<std::mutex> lock(mutex_);
    tracer_ = std::move(next);
}

}  // namespace sim
