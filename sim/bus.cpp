#include "sim/bus.h"

#include <algorithm>

#include "sim/sim_clock.h"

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
    if (device == nullptr || length == 0 || base + (length - 1) < base) return false;
    WriterLock lock(mutex_);
    std::shared_ptr<DeviceState> state;
    for (const Range& range : ranges_) {
        if (range.space == space && Overlaps(base, length, range.base, range.length)) return false;
        if (range.state->device == device) state = range.state;
    }
    if (!state) {
        state = std::make_shared<DeviceState>();
        state->device = device;
    }
    ranges_.push_back(Range{space, base, length, std::move(state)});
    version_.fetch_add(1, std::memory_order_seq_cst);
    return true;
}

void Bus::Detach(BusDevice* device) {
    std::shared_ptr<DeviceState> state;
    {
        WriterLock lock(mutex_);
        for (const Range& range : ranges_) {
            if (range.state->device == device) state = range.state;
        }
        std::erase_if(ranges_, [device](const Range& range) { return range.state->device == device; });
        version_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (!state) return;
    // No new access can find the device now; wait for those under way (but not for the calling
    // thread's own, when a device detaches itself from inside one of its accesses).
    const unsigned own = static_cast<unsigned>(std::count(t_activeDevices.begin(), t_activeDevices.end(), device));
    UniqueLock lock(idleMutex_);
    ++detachWaiters_;
    idle_.Wait(
        lock, [&]() TEVO_REQUIRES(idleMutex_) { return state->inFlight.load(std::memory_order_seq_cst) <= own; },
        "detaching a bus device in use");
    --detachWaiters_;
}

std::shared_ptr<Bus::DeviceState> Bus::BeginAccess(Space space, std::uint64_t address, std::uint64_t* offset) {
    // The range a thread used last: a driver's accesses go to one device after another, and the
    // bus rarely changes, so most accesses take no lock. Counted before the version is checked,
    // and Detach changes the version before it looks at the count, so either this access sees the
    // change or Detach sees the access.
    thread_local struct {
        std::uint64_t version = 0;
        Space space = Space::Io;
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        std::shared_ptr<DeviceState> state;
    } cache;
    if (cache.state && cache.space == space && address - cache.base < cache.length) {
        cache.state->inFlight.fetch_add(1, std::memory_order_seq_cst);
        if (version_.load(std::memory_order_seq_cst) == cache.version) {
            *offset = address - cache.base;
            return cache.state;
        }
        EndAccess(*cache.state);
    }
    ReaderLock lock(mutex_);
    for (const Range& range : ranges_) {
        if (range.space == space && address - range.base < range.length) {
            *offset = address - range.base;
            range.state->inFlight.fetch_add(1, std::memory_order_seq_cst);
            cache.version = version_.load(std::memory_order_relaxed);
            cache.space = space;
            cache.base = range.base;
            cache.length = range.length;
            cache.state = range.state;
            return range.state;
        }
    }
    return nullptr;
}

BusDevice* Bus::Find(Space space, std::uint64_t address, std::uint64_t* offset) const {
    ReaderLock lock(mutex_);
    for (const Range& range : ranges_) {
        if (range.space == space && address - range.base < range.length) {
            if (offset != nullptr) *offset = address - range.base;
            return range.state->device;
        }
    }
    return nullptr;
}

void Bus::EndAccess(DeviceState& state) {
    state.inFlight.fetch_sub(1, std::memory_order_release);
    if (detachWaiters_.load() != 0) {
        MutexLock lock(idleMutex_);
        idle_.NotifyAll();
    }
}

Bus::Tracer Bus::CurrentTracer() const {
    if (!tracing_.load(std::memory_order_relaxed)) return nullptr;
    ReaderLock lock(mutex_);
    return tracer_;
}

std::uint32_t Bus::Read(Space space, std::uint64_t address, unsigned width) {
    std::uint64_t offset = 0;
    const std::shared_ptr<DeviceState> state = BeginAccess(space, address, &offset);
    std::uint32_t value;
    if (state != nullptr) {
        deviceAccesses_.fetch_add(1, std::memory_order_relaxed);
        t_activeDevices.push_back(state->device);
        value = MaskToWidth(state->device->Read(offset, width), width);
        t_activeDevices.pop_back();
        const auto cost = state->device->AccessCost();
        const BusDevice* device = state->device;
        EndAccess(*state);
        SimClock::Instance().Charge(cost);
        if (Tracer tracer = CurrentTracer()) (*tracer)(BusAccess{space, address, width, false, value, device});
    } else {
        strays_.fetch_add(1, std::memory_order_relaxed);
        value = EmptyBusValue(width);
        if (Tracer tracer = CurrentTracer()) (*tracer)(BusAccess{space, address, width, false, value, nullptr});
    }
    return value;
}

void Bus::Write(Space space, std::uint64_t address, unsigned width, std::uint32_t value) {
    std::uint64_t offset = 0;
    value = MaskToWidth(value, width);
    const std::shared_ptr<DeviceState> state = BeginAccess(space, address, &offset);
    const BusDevice* device = nullptr;
    if (state != nullptr) {
        deviceAccesses_.fetch_add(1, std::memory_order_relaxed);
        t_activeDevices.push_back(state->device);
        state->device->Write(offset, width, value);
        t_activeDevices.pop_back();
        const auto cost = state->device->AccessCost();
        device = state->device;
        EndAccess(*state);
        SimClock::Instance().Charge(cost);
    } else {
        strays_.fetch_add(1, std::memory_order_relaxed);
    }
    if (Tracer tracer = CurrentTracer()) (*tracer)(BusAccess{space, address, width, true, value, device});
}

void Bus::NoteStray(const BusAccess& access) {
    strays_.fetch_add(1, std::memory_order_relaxed);
    if (Tracer tracer = CurrentTracer()) {
        BusAccess stray = access;
        stray.device = nullptr;
        (*tracer)(stray);
    }
}

std::uint64_t Bus::StrayAccesses() const { return strays_.load(); }

std::uint64_t Bus::DeviceAccesses() const { return deviceAccesses_.load(); }

void Bus::SetTracer(std::function<void(const BusAccess&)> tracer) {
    Tracer next;
    if (tracer) next = std::make_shared<const std::function<void(const BusAccess&)>>(std::move(tracer));
    WriterLock lock(mutex_);
    tracing_.store(next != nullptr);
    tracer_ = std::move(next);
}

}  // namespace sim
