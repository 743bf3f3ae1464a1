// Set-up from the registry, the interrupt service thread and teardown of the 16550 port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/uart16550/mapped_uart_registers.h"
#include "driver/uart16550/uart_registers.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "host/registry_access.h"
#include "sim/clock_wait.h"
#include "sim/interrupt_lines.h"
#include "sim/sim_clock.h"
#include "tests/uart16550/scripted_uart.h"
#include "tests/uart16550/recording_uart16550_port.h"

using namespace u16550test;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using sim::SimClock;

namespace {

constexpr DWORD kIoBase = 0x2F8;
constexpr DWORD kIrq = 3;
// The tests rely on IRQ n being reported as SYSINTR 16 + n, so IRQ 3 gives 19.
constexpr DWORD kSysIntr = 16 + kIrq;

// Fixture with a simulated UART in I/O space at 0x2F8 and a registry description that leads the
// port to it. A case may change the keys first, then builds the port with Make or MakeAndInit.
// Resource counts taken in SetUp let ExpectReleased prove that teardown gave everything back.
class PortSetup : public ::testing::Test {
protected:
    // Needed before the first case because the keys member is built with the fixture object, ahead
    // of SetUp. Later cases rely on TearDown having cleared the registry.
    static void SetUpTestSuite() { host::ClearRegistry(); }
    void SetUp() override {
        host::ResetFaults();
        keys.Io(kIoBase, 8);
        keys.Interrupt(kIrq);
        keys.Device(u"InterfaceType", 1);  // ISA: the window stays in I/O space
        ASSERT_TRUE(ioAttached.ok());
        // The baselines come last, so whatever the keys and the attachment hold is already counted
        // and only the port's own resources show up as a difference.
        handlesBefore = host::LiveHandles();
        heapBefore = host::LiveHeapAllocations();
        mappingsBefore = host::LiveMappingCount();
    }
    void TearDown() override {
        // A case that stops at a failed ASSERT can leave the line high; lowering it here keeps
        // that level out of the next case.
        sim::SetIrqLevel(kIrq, false);
        port.reset();
        host::ResetFaults();
        RegCloseKey(keys.device);
        RegCloseKey(keys.active);
        // The keys object outlives TearDown, so its handles are nulled once closed.
        keys.device = keys.active = nullptr;
        host::ClearRegistry();  // the next case starts from an empty registry
    }
    // Reports only whether the object was allocated. A port whose constructor failed to get its
    // thread or event still yields true here; the failure surfaces in Init.
    bool Make() {
        port.reset(new (std::nothrow) TestPort(keys.path()));
        return port != nullptr;
    }
    // Init is compared with TRUE itself, so another non-zero result would count as failure.
    bool MakeAndInit() { return Make() && port->Init() == TRUE; }
    // Everything the port made is gone again.
    void ExpectReleased() {
        // The port must be destroyed before the counts are read; it is the destructor that
        // releases what they measure.
        port.reset();
        EXPECT_EQ(host::LiveHandles(), handlesBefore);
        EXPECT_EQ(host::LiveHeapAllocations(), heapBefore);
        EXPECT_EQ(host::LiveMappingCount(), mappingsBefore);
        EXPECT_FALSE(host::InterruptController::Instance().IsBound(kSysIntr));
    }

    PortKeys keys{"Serial16550", "70"};
    // Declared ahead of ioAttached, which keeps a pointer to it. Members are destroyed in reverse
    // order, so the attachment goes first.
    ScriptedUart uart{1};
    Attached ioAttached{sim::Space::Io, kIoBase, 8, &uart};
    PortPtr<TestPort> port;
    std::size_t handlesBefore = 0;
    std::size_t heapBefore = 0;
    std::size_t mappingsBefore = 0;
};

}  // namespace

TEST_F(PortSetup, InitInIoSpace) {
    ASSERT_TRUE(MakeAndInit());
    EXPECT_TRUE(port->ioSpace);
    EXPECT_EQ(port->registerBase, kIoBase);
    // Asserted before the cast below, since dynamic_cast of a null pointer also gives null and
    // would pass for the wrong reason.
    ASSERT_NE(port->registers, nullptr);
    EXPECT_EQ(dynamic_cast<MappedUartRegisters*>(port->registers), nullptr);
    EXPECT_EQ(port->registers->stride, 1u);
    EXPECT_EQ(port->sysIntr, kSysIntr);
    EXPECT_NE(port->interruptEvent, nullptr);
    EXPECT_TRUE(host::InterruptController::Instance().IsBound(kSysIntr));
    // This case writes no WaterMarker value, so 8 is what the port uses without one.
    EXPECT_EQ(port->waterMarker, 8u);
    EXPECT_EQ(host::LiveMappingCount(), mappingsBefore);  // no mapping for an I/O window
    EXPECT_TRUE(uart.TakeLog().empty()) << "Init probes nothing";

    // Once made, neither is made again.
    const DWORD_PTR base = port->registerBase;
    // Remembered so that the repeated calls can be shown to succeed without replacing the window
    // or the register object.
    UartRegisters* regs = port->registers;
    EXPECT_TRUE(port->MapRegisters());
    EXPECT_TRUE(port->CreateRegisters());
    EXPECT_EQ(port->registerBase, base);
    EXPECT_EQ(port->registers, regs);
    ExpectReleased();
}

TEST_F(PortSetup, InitInMemorySpaceMapsAndTeardownUnmaps) {
    constexpr DWORD kPhysical = 0x10000000;
    ScriptedUart memUart(4);
    // Eight registers at stride 4 take 8 * 4 = 32 bytes, hence the 0x20 window here and in the
    // registry.
    Attached memAttached(sim::Space::Memory, kPhysical, 0x20, &memUart);
    ASSERT_TRUE(memAttached.ok());
    // These calls replace the I/O description from SetUp and have to come before the port is built
    // and initialised.
    keys.Io(kPhysical, 0x20);
    keys.Device(u"RegStride", 4);
    keys.Device(u"InterfaceType", 0);  // internal: memory space
    keys.Device(u"WaterMarker", 14);
    ASSERT_TRUE(MakeAndInit());
    EXPECT_FALSE(port->ioSpace);
    ASSERT_NE(dynamic_cast<MappedUartRegisters*>(port->registers), nullptr);
    EXPECT_EQ(port->regStride, 4u);
    EXPECT_EQ(port->waterMarker, 14u);
    EXPECT_EQ(host::LiveMappingsOf(kPhysical, 0x20), 1u);
    std::uint64_t physical = 0;
    // registerBase is now a virtual address, so it is translated back instead of being compared
    // with kPhysical directly.
    ASSERT_TRUE(host::PhysicalAddressOf(port->registerBase, &physical));
    EXPECT_EQ(physical, kPhysical);

    port->EnableReceiver(TRUE);
    // 0xC3 is trigger level 14 in the top two bits (0xC0), receive FIFO reset (0x02) and FIFO
    // enable (0x01).
    EXPECT_EQ(memUart.LastFcr(), 0xC3);  // reached through the mapping, trigger 14
    EXPECT_TRUE(uart.TakeLog().empty());
    EXPECT_EQ(memUart.misaligned(), 0u);
    ExpectReleased();
    EXPECT_EQ(host::LiveMappingsOf(kPhysical, 0x20), 0u);
}

TEST_F(PortSetup, InterfaceTypeOfTheActiveKeyWins) {
    // The same number as kIoBase, with a UART attached in each space, so the window stays the same
    // and only the interface type decides which space is used.
    constexpr DWORD kPhysical = 0x2F8;
    ScriptedUart memUart(1);
    Attached memAttached(sim::Space::Memory, kPhysical, 8, &memUart);
    struct Case {
        DWORD deviceType;
        int activeType;  // -1: absent
        bool ioSpace;
    } cases[] = {{1, -1, true}, {1, 0, false}, {0, 1, true}, {0, -1, false}};
    int n = 0;
    for (const Case& c : cases) {
        PortKeys k("Serial16550If" + std::to_string(n), std::to_string(80 + n));
        ++n;
        k.Io(kPhysical, 8);
        k.Interrupt(kIrq);
        k.Device(u"InterfaceType", c.deviceType);
        if (c.activeType >= 0) k.Active(u"InterfaceType", static_cast<DWORD>(c.activeType));
        // Declared after k, so each port is destroyed before its keys, and before the next round
        // initialises another port on the same IRQ.
        PortPtr<TestPort> p(new (std::nothrow) TestPort(k.path()));
        ASSERT_TRUE(p && p->Init());
        EXPECT_EQ(p->ioSpace != FALSE, c.ioSpace) << c.deviceType << "/" << c.activeType;
        EXPECT_EQ(dynamic_cast<MappedUartRegisters*>(p->registers) == nullptr, c.ioSpace);
    }
}

// Each row breaks one thing and checks how far Init got. eventMade tells whether the interrupt
// event already existed at the failure: only the SysIntr row stops before it. With nth 0 the fault
// field is ignored and Allocation merely fills the slot.
TEST_F(PortSetup, InitFailures) {
    struct Case {
        const char* what;
        void (*configure)(PortKeys&);
        host::Fault fault;
        unsigned nth;  // 0: no injected fault
        bool eventMade;
    };
    // In the stride 4 row the last register lies at 7 * 4 = 28, outside a 16-byte window. At
    // stride 1 the last offset is 7, so a window of 7 bytes misses it by one.
    const Case cases[] = {
        {"SysIntr 0", [](PortKeys& k) { k.Device(u"SysIntr", 0); }, host::Fault::Allocation, 0, false},
        {"16-byte window at stride 4", [](PortKeys& k) { k.Io(kIoBase, 16); k.Device(u"RegStride", 4); },
         host::Fault::Allocation, 0, true},
        {"window shorter than 8", [](PortKeys& k) { k.Io(kIoBase, 7); }, host::Fault::Allocation, 0, true},
        {"no window", [](PortKeys& k) { RegDeleteValueW(k.device, u"IoBase"); RegDeleteValueW(k.device, u"IoLen"); },
         host::Fault::Allocation, 0, true},
        {"InterruptInitialize fails", [](PortKeys&) {}, host::Fault::InterruptInitialize, 1, true},
        {"translation fails", [](PortKeys&) {}, host::Fault::AddressTranslation, 1, true},
        {"mapping fails", [](PortKeys& k) { k.Device(u"InterfaceType", 0); }, host::Fault::Mapping, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.configure(keys);
        ASSERT_TRUE(Make());
        // Armed after the constructor has run, so nth counts calls made by Init alone.
        if (c.nth != 0) host::FailNthCall(c.fault, c.nth);
        EXPECT_FALSE(port->Init());
        host::ResetFaults();
        EXPECT_EQ(port->interruptEvent != nullptr, c.eventMade);
        EXPECT_EQ(port->registers, nullptr);
        // A failed InterruptInitialize leaves no usable identifier behind: sysIntr goes back to
        // SYSINTR_UNDEFINED.
        if (c.fault == host::Fault::InterruptInitialize && c.nth != 0) {
            EXPECT_EQ(port->sysIntr, SYSINTR_UNDEFINED);
        }
        if (c.fault == host::Fault::AddressTranslation && c.nth != 0) {
            EXPECT_EQ(port->registerBase, 0u);
        }
        ExpectReleased();
        // Back to the working description.
        keys.Io(kIoBase, 8);
        // Without these resets a row would inherit the previous row's defect and fail for that
        // reason. RegStride is deleted, not rewritten, because SetUp never sets it.
        keys.Interrupt(kIrq);
        keys.Device(u"InterfaceType", 1);
        RegDeleteValueW(keys.device, u"RegStride");
    }
}

TEST_F(PortSetup, StrideFourWithA32ByteWindowIsEnough) {
    ScriptedUart wide(4);
    Attached wideAttached(sim::Space::Io, 0x6000, 32, &wide);
    keys.Io(0x6000, 32);
    keys.Device(u"RegStride", 4);
    ASSERT_TRUE(MakeAndInit());
    // The scratch register is number 7, so it sits at 7 * 4 = 28, within the 32 bytes. This is the
    // accepted counterpart of the 16-byte row in InitFailures.
    EXPECT_EQ(port->registers->scrAddr, 0x6000u + 28);
}

TEST_F(PortSetup, InitFailsWithoutTheInterruptThread) {
    // Has to be armed before Make. The constructor cannot return an error, so it leaves
    // threadHandle null and Init refuses.
    host::FailNthCall(host::Fault::ThreadCreation, 1);  // the interrupt thread, made by the constructor
    ASSERT_TRUE(Make());
    host::ResetFaults();
    EXPECT_EQ(port->threadHandle, nullptr);
    EXPECT_FALSE(port->Init());
    ExpectReleased();
}

TEST_F(PortSetup, InitFailsWithoutTheTransmitEvent) {
    // The port's first event is its transmit event (the notifier's comes with Init).
    host::FailNthCall(host::Fault::EventCreation, 1);
    ASSERT_TRUE(Make());
    host::ResetFaults();
    ASSERT_EQ(port->txEvent, nullptr);
    EXPECT_FALSE(port->Init());
    // Init gives up before making the interrupt event, so the missing transmit event is noticed
    // early.
    EXPECT_EQ(port->interruptEvent, nullptr);
    ExpectReleased();
}

TEST_F(PortSetup, PostInitWithNothingPending) {
    keys.Device(u"Priority256", 100);
    ASSERT_TRUE(MakeAndInit());
    uart.Set(IER, 0x00);
    // Drops whatever has been logged so far, so the comparison covers PostInit alone.
    uart.TakeLog();
    port->PostInit();
    // The order of accesses matters as well as the values. 0x0D is received data (0x01), line
    // status (0x04) and modem status (0x08); the transmitter-empty enable (0x02) stays off because
    // nothing is being sent.
    const std::vector<Access> expected = {
        R(IIR, 0x01),  // nothing pending: no enables
        W(IER, 0x0D),  // ResetInterrupts(TRUE)
        W(MCR, 0x08),  // EnableModemInterrupt(TRUE): OUT2, DTR and RTS low
        R(IER, 0x0D),  // read
        W(IER, 0x0D),  // modem-status bit (already on)
        R(MSR, 0x00),  // stale deltas dropped
    };
    EXPECT_EQ(uart.TakeLog(), expected);
    EXPECT_EQ(CeGetThreadPriority(port->threadHandle), 100);
    EXPECT_FALSE(port->suspended);
}

TEST_F(PortSetup, PostInitDrainStopsAfter4096Rounds) {
    ASSERT_TRUE(MakeAndInit());
    uart.Set(IIR, 0xC8);  // a pending cause that nothing clears
    uart.TakeLog();
    port->PostInit();
    unsigned iirReads = 0, fcrWrites = 0;
    for (const Access& a : uart.TakeLog()) {
        if (!a.write && a.reg == IIR) ++iirReads;
        if (a.write && a.reg == FCR) ++fcrWrites;
    }
    // IIR is read before each round and once more after the last, 4096 + 1 reads; that final read
    // is not followed by another EnableReceiver.
    EXPECT_EQ(iirReads, 4097u);
    EXPECT_EQ(fcrWrites, 4096u);  // one EnableReceiver per round
    EXPECT_EQ(uart.Value(IER), 0x0D);
    EXPECT_EQ(uart.Value(MCR), 0x08);
    EXPECT_FALSE(port->suspended);  // the port starts anyway
}

TEST_F(PortSetup, InterruptThreadReportsEachCause) {
    ASSERT_TRUE(MakeAndInit());
    port->PostInit();
    const auto base = host::InterruptController::Instance().Counters(kSysIntr);
    // Bit 0 clear means a cause is pending. The first seven values each produce one notification,
    // in the order of the expected list below: 0xC4 gives 2, 0xC6 gives 1, and 0xCA, which names
    // no known cause, gives 0. 0xC1 has bit 0 set and ends the pass.
    uart.Script(IIR, {0xC4, 0xCC, 0xC6, 0xC2, 0xC0, 0xCE, 0xCA, 0xC1});
    sim::SetIrqLevel(kIrq, true);
    ASSERT_TRUE(WaitUntil([&] { return port->notifyCount.load() >= 7; }));
    sim::SetIrqLevel(kIrq, false);
    // Waits until each interrupt fired since base has also been completed, so the thread is
    // through with its pass before the list is read. Requiring fired to have grown keeps 0 == 0
    // from passing.
    ASSERT_TRUE(WaitUntil([&] {
        auto c = host::InterruptController::Instance().Counters(kSysIntr);
        return c.fired > base.fired && c.done - base.done == c.fired - base.fired;
    }));
    const std::vector<DWORD> expected = {2, 2, 1, 4, 8, 2, 0};
    EXPECT_EQ(port->Notified(), expected);
}

TEST_F(PortSetup, InterruptThreadBoundsACauseThatNeverClears) {
    ASSERT_TRUE(MakeAndInit());
    port->PostInit();
    const auto base = host::InterruptController::Instance().Counters(kSysIntr);
    uart.Set(IIR, 0xC8);  // bit 0 clear, names no cause
    sim::SetIrqLevel(kIrq, true);
    // Two completions show that the thread leaves its loop and finishes the interrupt although IIR
    // never goes idle. The line is still high, so the interrupt comes back.
    ASSERT_TRUE(WaitUntil(
        [&] { return host::InterruptController::Instance().Counters(kSysIntr).done >= base.done + 2; }));
    EXPECT_GE(port->notifyCount.load(), 4096u);
    const auto start = SimClock::now();
    // The IRQ is still raised and IIR still reports a cause, so the thread has to notice the stop
    // request in spite of constant work.
    port->Shutdown();
    const auto elapsed = SimClock::now() - start;
    std::printf("shutdown after a cause that never clears: %lld us\n",
                static_cast<long long>(std::chrono::duration_cast<microseconds>(elapsed).count()));
    EXPECT_LT(elapsed, milliseconds(1000));  // no stop time-out: the thread had ended
    EXPECT_EQ(port->threadHandle, nullptr);  // ended by itself
    EXPECT_EQ(port->exitCode, 1);
}

TEST_F(PortSetup, LifeOfThePortAtRegisterLevel) {
    ASSERT_TRUE(MakeAndInit());
    port->PostInit();
    EXPECT_EQ(uart.Value(IER), 0x0D);
    EXPECT_EQ(uart.Value(MCR), 0x08);

    ASSERT_TRUE(port->Open());
    EXPECT_EQ(uart.Value(IER), 0x0D);
    EXPECT_EQ(uart.Value(LCR), 0x03);
    // 0x87 is trigger level 8 (0x80), both FIFO resets (0x04 and 0x02) and FIFO enable (0x01).
    EXPECT_EQ(uart.LastFcr(), 0x87);
    // The usual 115200 base rate divided by 9600 gives 12.
    EXPECT_EQ(uart.Divisor(), 12u);  // 9600

    BYTE data[4] = {1, 2, 3, 4};
    DWORD count = 4;
    // count carries the space offered in and the bytes taken out. Sending also turns on the
    // transmitter-empty enable: 0x0D | 0x02 = 0x0F.
    port->TxIntrHandler(data, &count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(uart.Value(IER), 0x0F);

    ASSERT_TRUE(port->Close());
    // Close removes received data and line status: 0x0F without 0x05 is 0x0A. Destroying the port
    // then takes off modem status (0x08), which leaves 0x02.
    EXPECT_EQ(uart.Value(IER), 0x0A);  // modem status, plus THR empty still on

    port.reset();
    EXPECT_EQ(uart.Value(MCR), 0x00);
    EXPECT_EQ(uart.Value(IER), 0x02);
}

TEST_F(PortSetup, ShutdownIsIdempotentAndDisablesOnce) {
    ASSERT_TRUE(MakeAndInit());
    port->PostInit();
    std::atomic<int> disables{0};
    // The tracer refers to a local counter, so it is removed before the test returns. It is
    // installed before the first Shutdown to see all three calls, the destructor's included.
    host::InterruptController::Instance().SetTracer([&](const host::InterruptTrace& t) {
        if (t.kind == host::InterruptTraceKind::Disable && t.sysIntr == kSysIntr) disables.fetch_add(1);
    });
    port->Shutdown();
    EXPECT_EQ(port->threadHandle, nullptr);  // the thread ended by itself, in time
    EXPECT_EQ(port->exitCode, 1);
    EXPECT_FALSE(host::InterruptController::Instance().IsBound(kSysIntr));
    EXPECT_NE(port->registers, nullptr);  // released only by the destructor
    port->Shutdown();
    port.reset();  // runs Shutdown once more
    host::InterruptController::Instance().SetTracer(nullptr);
    EXPECT_EQ(disables.load(), 1);
    EXPECT_EQ(uart.Value(MCR), 0x00);
}

namespace {
// A port whose interrupt handling does not return while asked to hang.
class HangingPort : public TestPort {
public:
    using TestPort::TestPort;
    // Reached from the interrupt thread. entered is set before the wait, so the test knows the
    // thread is inside the handler; hang is never cleared here, so the thread never gets back to a
    // point where it could stop.
    BOOL NotifyPortManager(DWORD types) override {
        entered.store(true);
        while (hang.load()) Sleep(5);
        return TestPort::NotifyPortManager(types);
    }
    std::atomic<bool> hang{true};
    std::atomic<bool> entered{false};
};
}  // namespace

TEST_F(PortSetup, ShutdownTerminatesAThreadThatDoesNotStop) {
    PortPtr<HangingPort> hanging(new (std::nothrow) HangingPort(keys.path()));
    ASSERT_TRUE(hanging && hanging->Init());
    hanging->PostInit();
    uart.Script(IIR, {0xC4});
    sim::SetIrqLevel(kIrq, true);
    // Without this wait Shutdown might find the thread still idle, and it would end normally
    // instead of being terminated.
    ASSERT_TRUE(WaitUntil([&] { return hanging->entered.load(); }));
    const auto start = SimClock::now();
    hanging->Shutdown();
    const auto elapsed = SimClock::now() - start;
    std::printf("shutdown of a thread that does not stop: %lld us\n",
                static_cast<long long>(std::chrono::duration_cast<microseconds>(elapsed).count()));
    // The stop time-out of 1 s, then the thread is terminated.
    EXPECT_GE(elapsed, milliseconds(1000));
    EXPECT_LT(elapsed, milliseconds(1001));
    EXPECT_EQ(hanging->threadHandle, nullptr);
    // -1 marks a terminated thread, against 1 for one that ended by itself in the tests above.
    EXPECT_EQ(hanging->exitCode, -1);
    EXPECT_FALSE(host::InterruptController::Instance().IsBound(kSysIntr));
    hanging.reset();
}

namespace {
// An interrupt thread stuck in the middle of its handler, holding the port's locks as the
// handlers do (interruptLock, then configLock).
class StuckInItsLocksPort : public TestPort {
public:
    using TestPort::TestPort;
    BOOL NotifyPortManager(DWORD) override {
        EnterCriticalSection(&interruptLock);
        EnterCriticalSection(&configLock);
        // Set only after both locks are taken, so a test that sees it knows the thread owns them.
        // The loop never leaves, so they are never released.
        entered.store(true);
        for (;;) Sleep(5);
    }
    std::atomic<bool> entered{false};
};

// Runs teardown on a thread of its own, so that a blocked teardown fails a timed wait instead of
// hanging the test. It takes ownership of the port and deletes it.
DWORD TearDownPort(LPVOID port) {
    auto* p = static_cast<Uart16550Port*>(port);
    p->Shutdown();
    delete p;
    return 0;
}
}  // namespace

// The interrupt thread is terminated while it owns the port's locks: teardown neither waits for
// them nor deletes them, and still drops the modem lines.
TEST_F(PortSetup, TeardownAfterTerminatingAThreadThatHeldThePortLocks) {
    // A raw pointer, because TearDownPort deletes the object; the test must not touch it once that
    // thread has been started.
    auto* stuck = new (std::nothrow) StuckInItsLocksPort(keys.path());
    ASSERT_NE(stuck, nullptr);
    ASSERT_TRUE(stuck->Init());
    stuck->PostInit();
    // Raises DTR so that the zero in MCR at the end shows teardown really dropped the line.
    stuck->SetDtr(TRUE);
    uart.Script(IIR, {0xC4});
    sim::SetIrqLevel(kIrq, true);
    ASSERT_TRUE(WaitUntil([&] { return stuck->entered.load(); }));
    const auto start = SimClock::now();
    HANDLE teardown = CreateThread(nullptr, 0, &TearDownPort, stuck, 0, nullptr);
    ASSERT_NE(teardown, nullptr);
    EXPECT_EQ(WaitForSingleObject(teardown, 10000), WAIT_OBJECT_0) << "teardown waits for a dead thread's lock";
    const auto elapsed = SimClock::now() - start;
    CloseHandle(teardown);
    // The stop time-out of 1 s, then the thread is terminated; nothing waits after that.
    EXPECT_GE(elapsed, milliseconds(1000));
    EXPECT_LT(elapsed, milliseconds(1001));
    EXPECT_EQ(uart.Value(MCR), 0x00);
    EXPECT_FALSE(host::InterruptController::Instance().IsBound(kSysIntr));
}

TEST_F(PortSetup, TeardownOfAPortWhoseInitFailedEarly) {
    keys.Device(u"SysIntr", 0);
    ASSERT_TRUE(Make());
    ASSERT_FALSE(port->Init());
    std::atomic<int> disables{0};
    // Installed before ExpectReleased, which destroys the port. It counts a disable of whatever
    // identifier, since this port never got a valid one.
    host::InterruptController::Instance().SetTracer([&](const host::InterruptTrace& t) {
        if (t.kind == host::InterruptTraceKind::Disable) disables.fetch_add(1);
    });
    ExpectReleased();
    host::InterruptController::Instance().SetTracer(nullptr);
    EXPECT_EQ(disables.load(), 0);
    EXPECT_TRUE(uart.TakeLog().empty());  // no registers, no access
}

TEST_F(PortSetup, PortObjectsComeFromTheProcessHeap) {
    // The first allocation to fail is the one for the object itself. The nothrow form then returns
    // null without running the constructor, which shows that the port's operator new draws on the
    // heap that the fault covers.
    host::FailNthCall(host::Fault::Allocation, 1);
    TestPort* none = new (std::nothrow) TestPort(keys.path());
    host::ResetFaults();
    EXPECT_EQ(none, nullptr);
}
