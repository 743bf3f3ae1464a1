// The bus seam every device model and the driver meet at: the simulated bus, mapping, and the
// register accessors' routing to I/O and memory space.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "sim/bus.h"
#include "sim/interrupt_lines.h"
#include "tests/host/hardware_test_support.h"
#include "sim/sim_thread.h"

namespace {

using hosttest::RecordedAccess;
using hosttest::RecordingDevice;
using hosttest::ScopedAttach;

PHYSICAL_ADDRESS Physical(std::uint64_t address) {
    PHYSICAL_ADDRESS p{};
    p.QuadPart = static_cast<LONGLONG>(address);
    return p;
}

// The sum is done on integers, so the offset counts bytes from the mapped base. The host decides
// from the number alone where an access goes, and nothing here dereferences the result directly.
volatile UCHAR* Byte(PVOID base, std::uintptr_t offset) {
    return reinterpret_cast<volatile UCHAR*>(reinterpret_cast<std::uintptr_t>(base) + offset);
}
// The offset is again in bytes, not in ULONG elements: 0x24 names the register at byte 0x24, where
// plain ULONG pointer arithmetic would land at 0x90.
volatile ULONG* Word(PVOID base, std::uintptr_t offset) {
    return reinterpret_cast<volatile ULONG*>(reinterpret_cast<std::uintptr_t>(base) + offset);
}

// A 32-bit-register device in memory space, as the board UART at 0x40100000.
class MappedDeviceTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kBase = 0x40100000;
    // Valid offsets end at 0x2F. Tests that want to step just outside the window use kLength
    // itself as the offset.
    static constexpr std::uint32_t kLength = 0x30;

    // Faults are cleared before the mapping, because an armed mapping fault left by another test
    // would make MmMapIoSpace fail here. attach_ is a member and so has already run its
    // constructor; the assertion catches a range that was still occupied.
    void SetUp() override {
        host::ResetFaults();
        ASSERT_TRUE(attach_.attached());
        window_ = MmMapIoSpace(Physical(kBase), kLength, FALSE);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        // The window is null when SetUp failed early or when the test unmapped it itself.
        // Unmapping null is not free of effects: the host counts it as a bad unmap.
        if (window_ != nullptr) MmUnmapIoSpace(window_, 0);
    }

    // The order of these members matters. attach_ takes the address of device_, so the device must
    // be constructed first, and it must outlive the attachment, which reverse destruction order
    // ensures.
    RecordingDevice device_{"board-uart"};
    ScopedAttach attach_{sim::Space::Memory, kBase, kLength, &device_};
    PVOID window_ = nullptr;
};

// A mapped address is a made-up number that the host can translate back, not a pointer into host
// memory; the address of a local variable serves as the counterexample. The translation must also
// work inside the window: offset 0x24 gives physical 0x40100024.
TEST_F(MappedDeviceTest, MappedAddressIsSyntheticAndNamesThePhysicalAddress) {
    const auto address = reinterpret_cast<std::uintptr_t>(window_);
    EXPECT_TRUE(host::IsMappedAddress(address));
    EXPECT_FALSE(host::IsMappedAddress(reinterpret_cast<std::uintptr_t>(&address)));
    if constexpr (sizeof(std::uintptr_t) == 8) {
        // With 64-bit pointers the low 32 bits repeat the physical address. A 32-bit pointer has
        // no room for that, so there just the offset within the 4 KB page (the low 12 bits) is
        // preserved.
        EXPECT_EQ(address & 0xFFFFFFFFu, kBase);
    } else {
        EXPECT_EQ(address & 0xFFFu, kBase & 0xFFFu);
    }
    std::uint64_t physical = 0;
    ASSERT_TRUE(host::PhysicalAddressOf(address + 0x24, &physical));
    EXPECT_EQ(physical, kBase + 0x24);
    // The end of a mapping is exclusive: base + 0x30 is the first address that no longer
    // translates.
    EXPECT_FALSE(host::PhysicalAddressOf(address + kLength, &physical));
    EXPECT_EQ(host::LiveMappingsOf(kBase, kLength), 1u);
}

// Mixes register and port accessors of both widths, then compares the device's own log with the
// calls. The log checks offset, width, direction, value and order together, so an access that is
// split, merged or reordered shows up even if the values read back are right.
TEST_F(MappedDeviceTest, EveryAccessorReachesTheDeviceInOrderWithItsWidth) {
    WRITE_REGISTER_ULONG(Word(window_, 0x24), 0x12345678u);
    WRITE_REGISTER_UCHAR(Byte(window_, 0x0C), 0x83);
    WRITE_PORT_UCHAR(Byte(window_, 0x00), 0x08);  // I/O accessor on a mapped window: memory device
    const ULONG word = READ_REGISTER_ULONG(Word(window_, 0x24));
    const UCHAR low = READ_REGISTER_UCHAR(Byte(window_, 0x24));
    const UCHAR lcr = READ_PORT_UCHAR(Byte(window_, 0x0C));

    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(low, 0x78);  // a byte access of a 32-bit register is its low byte
    EXPECT_EQ(lcr, 0x83);
    EXPECT_EQ(device_.Accesses(), (std::vector<RecordedAccess>{
                                      {0x24, 4, true, 0x12345678u},
                                      {0x0C, 1, true, 0x83},
                                      {0x00, 1, true, 0x08},
                                      {0x24, 4, false, 0x12345678u},
                                      {0x24, 1, false, 0x78},
                                      {0x0C, 1, false, 0x83},
                                  }));
    const auto mappings = host::LiveMappings();
    // Takes the last entry of the list to be the fixture's window, as the newest mapping. Each
    // accessor call counts once whatever its width, hence three reads and three writes.
    ASSERT_FALSE(mappings.empty());
    EXPECT_EQ(mappings.back().reads, 3u);
    EXPECT_EQ(mappings.back().writes, 3u);
}

// The byte write must keep the upper 24 bits: 0xAABBCCDD with 0x40 written to it becomes
// 0xAABBCC40, neither 0x00000040 nor a value with the byte repeated.
TEST_F(MappedDeviceTest, ByteWriteChangesOnlyTheLowByteOfA32BitRegister) {
    WRITE_REGISTER_ULONG(Word(window_, 0x04), 0xAABBCCDDu);
    WRITE_REGISTER_UCHAR(Byte(window_, 0x04), 0x40);
    EXPECT_EQ(READ_REGISTER_ULONG(Word(window_, 0x04)), 0xAABBCC40u);
}

// Here the device answers a one-byte read with its full register, 0x160. The accessor path has to
// cut that to 0x60, so a device model need not mask the value itself.
TEST_F(MappedDeviceTest, ByteReadIsTrimmedEvenWhenTheDeviceReturnsTheWholeRegister) {
    device_.SetRegister(0x14, 0x00000160u);
    device_.SetReturnWideBytes(true);
    EXPECT_EQ(READ_REGISTER_UCHAR(Byte(window_, 0x14)), 0x60);
    EXPECT_EQ(READ_PORT_UCHAR(Byte(window_, 0x14)), 0x60);
}

// Models a driver that keeps using a pointer after releasing it. Reads give all ones in the width
// of the access, the write is dropped, and the device, though still attached, sees none of it.
TEST_F(MappedDeviceTest, AfterUnmapTheAddressReachesNothingAndIsCounted) {
    const auto before = host::MappingStats();
    const auto strays = sim::Bus::Instance().StrayAccesses();
    MmUnmapIoSpace(window_, 0);
    PVOID stale = window_;
    // Cleared so that TearDown does not unmap the same address a second time; the old value lives
    // on in stale.
    window_ = nullptr;

    EXPECT_EQ(READ_REGISTER_UCHAR(Byte(stale, 0x14)), 0xFF);
    EXPECT_EQ(READ_REGISTER_ULONG(Word(stale, 0x24)), 0xFFFFFFFFu);
    EXPECT_EQ(READ_PORT_UCHAR(Byte(stale, 0x14)), 0xFF);
    WRITE_REGISTER_ULONG(Word(stale, 0x24), 1);
    EXPECT_TRUE(device_.Accesses().empty());

    const auto after = host::MappingStats();
    EXPECT_EQ(after.unmaps - before.unmaps, 1u);
    // Three reads and one write make four. Each is counted twice over, as an access to an unmapped
    // address and as a stray access on the bus.
    EXPECT_EQ(after.unmappedAccesses - before.unmappedAccesses, 4u);
    EXPECT_EQ(sim::Bus::Instance().StrayAccesses() - strays, 4u);
    EXPECT_EQ(host::LiveMappingsOf(kBase, kLength), 0u);
}

// The value 7 goes in through one mapping and comes out through the other, because the register
// belongs to the device and not to the mapping. Releasing the second mapping must leave the first
// one usable.
TEST_F(MappedDeviceTest, TwoMappingsOfOneWindowAreDistinctAndBothReachTheDevice) {
    PVOID second = MmMapIoSpace(Physical(kBase), kLength, FALSE);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, window_);
    WRITE_REGISTER_ULONG(Word(second, 0x28), 7);
    EXPECT_EQ(READ_REGISTER_ULONG(Word(window_, 0x28)), 7u);
    EXPECT_EQ(host::LiveMappingsOf(kBase, kLength), 2u);
    // Passes the real length, where the other tests pass 0. The mapping is released in both cases.
    MmUnmapIoSpace(second, kLength);
    EXPECT_EQ(host::LiveMappingsOf(kBase, kLength), 1u);
    EXPECT_EQ(READ_REGISTER_ULONG(Word(window_, 0x28)), 7u);
}

TEST_F(MappedDeviceTest, OverrunningAMappingReachesNoNeighbour) {
    // A second device right after the window: an access past the mapping's end must not reach it.
    RecordingDevice neighbour{"neighbour"};
    ScopedAttach attach{sim::Space::Memory, kBase + kLength, 0x10, &neighbour};
    ASSERT_TRUE(attach.attached());
    // Offset 0x30 would be physical 0x40100030, exactly where the neighbour begins. Simply adding
    // the offset to the physical base would reach it, so the access has to be checked against the
    // mapping's own length.
    EXPECT_EQ(READ_REGISTER_ULONG(Word(window_, kLength)), 0xFFFFFFFFu);
    EXPECT_TRUE(neighbour.Accesses().empty());
}

// Live mappings are compared with a count taken at the start, so the test does not depend on what
// others left mapped.
TEST(Mapping, RefusedForZeroLengthAndInjectedFault) {
    host::ResetFaults();
    const std::size_t live = host::LiveMappingCount();
    EXPECT_EQ(MmMapIoSpace(Physical(0x40E00000), 0, FALSE), nullptr);
    // Armed after the zero-length attempt, so counting starts with the next call: first succeeds,
    // second fails, third succeeds. The third call, with the same arguments as the second, shows
    // that the fault fires once.
    host::FailNthCall(host::Fault::Mapping, 2);
    PVOID first = MmMapIoSpace(Physical(0x40E00000), 0x4C0, FALSE);
    PVOID second = MmMapIoSpace(Physical(0x41340000), 0x18, FALSE);
    PVOID third = MmMapIoSpace(Physical(0x41340000), 0x18, FALSE);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(host::LiveMappingCount(), live + 2);
    MmUnmapIoSpace(first, 0);
    MmUnmapIoSpace(third, 0);
    EXPECT_EQ(host::LiveMappingCount(), live);
    host::ResetFaults();
}

// Far more mappings than a 32-bit address window holds slots for, as ports that map and release
// their pin configuration on every open would make: each new mapping stays apart from the one
// that lives throughout, and both keep reaching their own devices.
TEST(Mapping, ManyMapsAndUnmapsStayApartFromALiveMapping) {
    RecordingDevice kept{"kept"};
    RecordingDevice passing{"passing"};
    ScopedAttach attachKept{sim::Space::Memory, 0x40100000, 0x30, &kept};
    ScopedAttach attachPassing{sim::Space::Memory, 0x40E10000, 0x700, &passing};
    ASSERT_TRUE(attachKept.attached());
    ASSERT_TRUE(attachPassing.attached());
    PVOID live = MmMapIoSpace(Physical(0x40100000), 0x30, FALSE);
    ASSERT_NE(live, nullptr);
    const auto liveAddress = reinterpret_cast<std::uintptr_t>(live);
    for (int i = 0; i < 40000; ++i) {
        PVOID window = MmMapIoSpace(Physical(0x40E10000), 0x700, FALSE);
        ASSERT_NE(window, nullptr) << "mapping " << i;
        const auto address = reinterpret_cast<std::uintptr_t>(window);
        // Two half-open ranges are disjoint when one ends at or before the start of the other.
        // Checked on every pass, since a single reused slot that overlaps the live mapping would
        // be enough to fail.
        ASSERT_TRUE(address + 0x700 <= liveAddress || liveAddress + 0x30 <= address) << "mapping " << i;
        // Touches the devices on few passes: i = 0, 4096, and so on up to 9 * 4096 = 36864, the
        // last multiple below 40000. That gives the ten accesses per device and the final value
        // expected below.
        if (i % 4096 == 0) {
            WRITE_REGISTER_ULONG(Word(window, 0x10), static_cast<ULONG>(i));
            WRITE_REGISTER_ULONG(Word(live, 0x04), static_cast<ULONG>(i));
        }
        MmUnmapIoSpace(window, 0);
    }
    EXPECT_EQ(passing.Accesses().size(), 10u);
    EXPECT_EQ(kept.Accesses().size(), 10u);
    EXPECT_EQ(passing.Accesses().back(), (RecordedAccess{0x10, 4, true, 36864u}));
    EXPECT_EQ(kept.Accesses().back(), (RecordedAccess{0x04, 4, true, 36864u}));
    MmUnmapIoSpace(live, 0);
}

// A range larger than a 32-bit address window is refused like a mapping that finds no room;
// with 64-bit pointers every 32-bit length fits in its slot.
TEST(Mapping, WholeFourGigabyteRangeFitsOnlyWithWidePointers) {
    host::ResetFaults();
    // Clears the error code so that the 32-bit branch cannot pass on a value left by an earlier
    // call.
    SetLastError(0);
    PVOID window = MmMapIoSpace(Physical(0), 0xFFFFFFFFu, FALSE);
    if constexpr (sizeof(std::uintptr_t) == 8) {
        ASSERT_NE(window, nullptr);
        std::uint64_t physical = 0;
        // The length is the largest a 32-bit value can hold, so the last byte inside the range has
        // offset 0xFFFFFFFE.
        EXPECT_TRUE(host::PhysicalAddressOf(reinterpret_cast<std::uintptr_t>(window) + 0xFFFFFFFEu, &physical));
        EXPECT_EQ(physical, 0xFFFFFFFEu);
        MmUnmapIoSpace(window, 0);
    } else {
        EXPECT_EQ(window, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
}

// Unmapping works by the exact start address. An address 4 bytes inside the window and a null
// pointer each add one to badUnmaps, and neither releases the real mapping.
TEST(Mapping, UnmapOfAnAddressThatIsNoMappingStartIsCountedAndKeepsTheMapping) {
    PVOID window = MmMapIoSpace(Physical(0x80421000), 0xF0, FALSE);
    ASSERT_NE(window, nullptr);
    const auto before = host::MappingStats();
    MmUnmapIoSpace(reinterpret_cast<PVOID>(reinterpret_cast<std::uintptr_t>(window) + 4), 0);  // inside, not its start
    MmUnmapIoSpace(nullptr, 0);
    EXPECT_EQ(host::MappingStats().badUnmaps - before.badUnmaps, 2u);
    EXPECT_EQ(host::LiveMappingsOf(0x80421000, 0xF0), 1u);
    MmUnmapIoSpace(window, 0);
    EXPECT_EQ(host::LiveMappingsOf(0x80421000, 0xF0), 0u);
}

// An address that is not a mapped one, such as 0x3F8, sends the port accessors to I/O space. The
// device sees the offset from its base, so port 0x3FB arrives as 3. The twin in memory space would
// record the access if the spaces were mixed up.
TEST(IoSpace, PortAccessorsReachTheIoDeviceAtTheTranslatedAddress) {
    RecordingDevice uart{"16550"};
    RecordingDevice memoryTwin{"memory-twin"};
    ScopedAttach io{sim::Space::Io, 0x3F8, 8, &uart};
    ScopedAttach memory{sim::Space::Memory, 0x3F8, 8, &memoryTwin};  // same number, other space
    ASSERT_TRUE(io.attached());
    ASSERT_TRUE(memory.attached());
    auto* port = reinterpret_cast<volatile UCHAR*>(std::uintptr_t{0x3F8});
    WRITE_PORT_UCHAR(port + 3, 0x80);
    EXPECT_EQ(READ_PORT_UCHAR(port + 3), 0x80);
    EXPECT_EQ(uart.Accesses(), (std::vector<RecordedAccess>{{3, 1, true, 0x80}, {3, 1, false, 0x80}}));
    EXPECT_TRUE(memoryTwin.Accesses().empty());
}

TEST(IoSpace, EmptyBusReadsAllOnesAndIsCounted) {
    // The bus is one shared instance whose counters run on from test to test, so only the
    // difference is compared.
    const auto strays = sim::Bus::Instance().StrayAccesses();
    auto* port = reinterpret_cast<volatile UCHAR*>(std::uintptr_t{0x2E8});
    EXPECT_EQ(READ_PORT_UCHAR(port), 0xFF);
    WRITE_PORT_UCHAR(port, 1);
    // A memory accessor given an unmapped (physical) address reaches nothing either.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(std::uintptr_t{0x40100000})), 0xFFFFFFFFu);
    EXPECT_EQ(sim::Bus::Instance().StrayAccesses() - strays, 3u);
}

// Goes to the bus directly, without accessors that might trim the value, to show that the bus
// itself sizes the all-ones answer to the access width.
TEST(Bus, EmptyBusValueFollowsTheWidth) {
    struct Case {
        unsigned width;
        std::uint32_t value;
    };
    for (const Case c : {Case{1, 0xFFu}, Case{2, 0xFFFFu}, Case{4, 0xFFFFFFFFu}}) {
        EXPECT_EQ(sim::Bus::Instance().Read(sim::Space::Memory, 0x7F000000, c.width), c.value) << c.width;
    }
}

// Ranges are half-open and compared within one space. The occupied range ends at 0x50000100, so a
// range starting there is accepted, while 0x500000F0 with length 0x20 is refused. Accepted cases
// stay attached while the later ones run, so the order of the table matters.
TEST(Bus, OverlappingAttachIsRefusedAndDetachStopsRouting) {
    RecordingDevice first{"first"};
    RecordingDevice second{"second"};
    sim::Bus& bus = sim::Bus::Instance();
    ASSERT_TRUE(bus.Attach(sim::Space::Memory, 0x50000000, 0x100, &first));
    struct Case {
        std::uint64_t base;
        std::uint64_t length;
        bool accepted;
    };
    const Case cases[] = {
        {0x500000F0, 0x20, false},  // overlaps the end
        {0x4FFFFFF0, 0x20, false},  // overlaps the start
        {0x50000010, 0x10, false},  // inside
        {0x4FFFFF00, 0x1000, false},  // covers it
        {0x50000100, 0x10, true},   // adjacent after
        {0x4FFFFFF0, 0x10, true},   // adjacent before
        {0x60000000, 0, false},     // empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bus.Attach(sim::Space::Memory, c.base, c.length, &second), c.accepted) << std::hex << c.base;
    }
    // The second device now holds several ranges in two spaces. Detach takes only the device, not
    // a range, and the last check shows that it reaches the I/O range too.
    EXPECT_TRUE(bus.Attach(sim::Space::Io, 0x50000000, 0x100, &second));  // other space: no overlap
    EXPECT_EQ(bus.Find(sim::Space::Memory, 0x50000100), &second);
    std::uint64_t offset = 0;
    EXPECT_EQ(bus.Find(sim::Space::Memory, 0x50000044, &offset), &first);
    EXPECT_EQ(offset, 0x44u);

    bus.Detach(&first);
    EXPECT_EQ(bus.Find(sim::Space::Memory, 0x50000044), nullptr);
    EXPECT_EQ(bus.Read(sim::Space::Memory, 0x50000044, 4), 0xFFFFFFFFu);
    // Neither the lookups nor the read after Detach may have touched the device.
    EXPECT_TRUE(first.Accesses().empty());
    bus.Detach(&second);
    EXPECT_EQ(bus.Find(sim::Space::Io, 0x50000000), nullptr);
}

TEST(Bus, TracerSeesDeviceAndStrayAccessesInOrder) {
    RecordingDevice device{"traced"};
    ScopedAttach attach{sim::Space::Memory, 0x51000000, 0x10, &device};
    std::mutex mutex;
    std::vector<sim::BusAccess> seen;
    sim::Bus& bus = sim::Bus::Instance();
    // The callback may be run by any thread that uses the bus, hence the lock. The filter keeps
    // the device's 16 bytes and 0x51000010, the first address after them, which supplies the stray
    // access.
    bus.SetTracer([&](const sim::BusAccess& access) {
        std::lock_guard<std::mutex> lock(mutex);
        if ((access.address & 0xFFFFFFF0u) == 0x51000000 || access.address == 0x51000010) seen.push_back(access);
    });
    bus.Write(sim::Space::Memory, 0x51000004, 4, 0xCAFE);
    bus.Read(sim::Space::Memory, 0x51000004, 1);
    bus.Read(sim::Space::Memory, 0x51000010, 1);
    // Removed before the last read, which must therefore not appear in the list, and before the
    // locals captured by reference go out of scope.
    bus.SetTracer({});
    bus.Read(sim::Space::Memory, 0x51000004, 4);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].write);
    EXPECT_EQ(seen[0].value, 0xCAFEu);
    EXPECT_EQ(seen[0].device, &device);
    EXPECT_FALSE(seen[1].write);
    // The one-byte read reports the low byte of 0xCAFE, so the tracer sees the value as returned
    // to the caller. A stray access is reported as well, with a null device and the all-ones
    // value.
    EXPECT_EQ(seen[1].value, 0xFEu);
    EXPECT_EQ(seen[1].width, 1u);
    EXPECT_EQ(seen[2].device, nullptr);
    EXPECT_EQ(seen[2].value, 0xFFu);
}

TEST(Bus, DeviceMayUseTheBusAndRaiseItsLineFromInsideAnAccess) {
    // Proves the bus lock is not held across the device call: the hook re-enters the bus.
    RecordingDevice device{"reentrant"};
    RecordingDevice other{"other"};
    ScopedAttach a{sim::Space::Memory, 0x52000000, 0x10, &device};
    ScopedAttach b{sim::Space::Memory, 0x52000100, 0x10, &other};
    // The hook writes to a different device, which has no hook of its own, so the nesting ends
    // after one level.
    device.SetOnAccess([&] {
        sim::Bus::Instance().Write(sim::Space::Memory, 0x52000100, 4, 0x55);
        sim::SetIrqLevel(50, true);
    });
    sim::Bus::Instance().Write(sim::Space::Memory, 0x52000000, 4, 1);
    EXPECT_EQ(other.Register(0), 0x55u);
    EXPECT_TRUE(host::InterruptController::Instance().LineAsserted(50));
    device.SetOnAccess({});
    sim::SetIrqLevel(50, false);
}

// Detach may return only when no access is still inside the device; otherwise an owner could
// destroy the device while another thread is running its code.
TEST(Bus, DetachWaitsForAnAccessInProgress) {
    RecordingDevice device{"slow"};
    sim::Bus& bus = sim::Bus::Instance();
    ASSERT_TRUE(bus.Attach(sim::Space::Memory, 0x53000000, 0x10, &device));
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    device.SetOnAccess([&] {
        inside = true;
        // Holds the reader inside the device until released. The limit keeps a failing test from
        // blocking forever.
        sim::PollUntil([&] { return release.load(); }, std::chrono::seconds(60));
    });
    sim::Thread reader("reader", [&] { bus.Read(sim::Space::Memory, 0x53000000, 4); });
    // The detacher must not start before the reader is inside the device. If Detach came first,
    // the read would find an empty bus and there would be nothing to wait for.
    ASSERT_TRUE(sim::PollUntil([&] { return inside.load(); }, std::chrono::seconds(10)));

    std::atomic<bool> detached{false};
    sim::Thread detacher("detacher", [&] {
        bus.Detach(&device);
        detached = true;
    });
    // Gives the detacher time to reach Detach and, if the wait were missing, to return from it and
    // set the flag.
    sim::SleepFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(detached.load());
    release = true;
    reader.join();
    detacher.join();
    EXPECT_TRUE(detached.load());
    EXPECT_EQ(bus.Find(sim::Space::Memory, 0x53000000), nullptr);
}

// The exception to the waiting rule: the detaching thread is itself inside the access, so waiting
// for that access to end would deadlock. Detach must not wait for its own caller.
TEST(Bus, DeviceThatDetachesItselfDuringAnAccessDoesNotHang) {
    RecordingDevice device{"self-detaching"};
    sim::Bus& bus = sim::Bus::Instance();
    ASSERT_TRUE(bus.Attach(sim::Space::Memory, 0x54000000, 0x10, &device));
    device.SetOnAccess([&] { sim::Bus::Instance().Detach(&device); });
    bus.Write(sim::Space::Memory, 0x54000000, 4, 9);
    EXPECT_EQ(bus.Find(sim::Space::Memory, 0x54000000), nullptr);
}

// Each pass makes one device write and one stray read, so 4 threads with 2000 passes give 8000 of
// each. An unguarded counter could lose increments here, and the device's log must hold all 8000
// writes too.
TEST(Bus, ConcurrentAccessesAreAllCounted) {
    RecordingDevice device{"shared"};
    ScopedAttach attach{sim::Space::Memory, 0x55000000, 0x10, &device};
    sim::Bus& bus = sim::Bus::Instance();
    const auto before = bus.DeviceAccesses();
    const auto strays = bus.StrayAccesses();
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<sim::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back("threads", [&] {
            for (int i = 0; i < kEach; ++i) {
                bus.Write(sim::Space::Memory, 0x55000000, 4, static_cast<std::uint32_t>(i));
                bus.Read(sim::Space::Memory, 0x55000010, 1);  // stray
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bus.DeviceAccesses() - before, static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(bus.StrayAccesses() - strays, static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(device.Accesses().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
