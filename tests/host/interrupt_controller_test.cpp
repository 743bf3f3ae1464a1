// The interrupt controller: level lines set the bound event once per interrupt and wait for
// InterruptDone; masking, disabling, edges, the processor mask and SYSINTR requests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "driver/platform/errors.h"
#include "driver/platform/interrupts.h"
#include "driver/platform/ioctl.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "sim/interrupt_lines.h"
#include "sim/sim_thread.h"

namespace {

using host::InterruptController;

// Events are set by the controller's delivery thread: wait until it has set what was taken.
bool Signalled(HANDLE event) {
    // The flush has to come first: a zero time-out wait alone could run before the delivery thread
    // and miss an interrupt already taken. A successful wait also resets the auto-reset event, so
    // after one interrupt a first call gives true and a second gives false.
    InterruptController::Instance().Flush();
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Returns 0 when the request fails. A repeated request for the same IRQ gives a new number, not
// the earlier one.
DWORD RequestSysIntr(DWORD irq) {
    DWORD sysIntr = 0;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof(irq), &sysIntr, sizeof(sysIntr), nullptr)) return 0;
    return sysIntr;
}

// Each test gets its own IRQ line bound to a requested system interrupt and an auto-reset event.
class InterruptLineTest : public ::testing::Test {
protected:
    // The tests of this fixture share this one line. What differs is the system interrupt number,
    // requested anew in SetUp, so the fired and done counts of one test do not run into the next.
    static constexpr unsigned kIrq = 40;

    void SetUp() override {
        host::ResetFaults();
        // Auto-reset and initially not set: one successful wait uses up one signal, which lets the
        // tests tell a second interrupt from the first.
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event_, nullptr);
        sysIntr_ = RequestSysIntr(kIrq);
        // A failed request gives 0, which is below the first requested number, so the test body
        // does not run without a valid interrupt.
        ASSERT_GE(sysIntr_, host::kFirstRequestedSysIntr);
    }
    void TearDown() override {
        // The order matters. The binding goes first, so that nothing refers to the event when it
        // is closed. The line is lowered because its level outlasts the test: a line left high
        // would fire as soon as the next test binds it.
        InterruptDisable(sysIntr_);
        sim::SetIrqLevel(kIrq, false);
        CloseHandle(event_);
    }
    // Counts interrupts taken, not events set. The count already goes up while delivery is paused,
    // so it needs no flush.
    std::uint64_t Fired() const { return InterruptController::Instance().Counters(sysIntr_).fired; }

    HANDLE event_ = nullptr;
    DWORD sysIntr_ = 0;
};

TEST_F(InterruptLineTest, AssertedLineSetsEventOnceUntilDoneAndAgainIfStillAsserted) {
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    EXPECT_FALSE(Signalled(event_));

    sim::SetIrqLevel(kIrq, true);
    EXPECT_TRUE(Signalled(event_));
    // The successful wait has reset the event, but that does not end service. Only InterruptDone
    // does, so the two states are checked separately.
    EXPECT_TRUE(sim::IrqInService(kIrq));
    // Still asserted, still in service: repeated level reports fire nothing more.
    sim::SetIrqLevel(kIrq, true);
    sim::SetIrqLevel(kIrq, true);
    EXPECT_FALSE(Signalled(event_));
    EXPECT_EQ(Fired(), 1u);

    // Done with the line still asserted: fires again at once.
    InterruptDone(sysIntr_);
    // InterruptDone looks at the level again, so a driver that calls it before clearing the cause
    // gets the same interrupt once more.
    EXPECT_TRUE(Signalled(event_));
    EXPECT_EQ(Fired(), 2u);

    // The handler clears the cause, then Done: nothing more, and the interrupt is out of service.
    sim::SetIrqLevel(kIrq, false);
    // The line has to drop before this call. With the line still high, this second InterruptDone
    // would take the interrupt a third time.
    InterruptDone(sysIntr_);
    EXPECT_FALSE(Signalled(event_));
    EXPECT_FALSE(sim::IrqInService(kIrq));
    EXPECT_EQ(Fired(), 2u);
    // Two interrupts were taken and each was ended by one InterruptDone, so both counts stand at
    // 2.
    EXPECT_EQ(InterruptController::Instance().Counters(sysIntr_).done, 2u);

    // A new assertion fires again.
    sim::SetIrqLevel(kIrq, true);
    EXPECT_TRUE(Signalled(event_));
    EXPECT_EQ(Fired(), 3u);
}

TEST_F(InterruptLineTest, LineAssertedBeforeInitializeFiresAtInitialize) {
    sim::SetIrqLevel(kIrq, true);
    // Nothing is bound yet, so the raised line is not counted as an interrupt, although its level
    // is kept.
    EXPECT_EQ(Fired(), 0u);
    // Binding looks at the current level, so a device that raised its line before the driver was
    // ready is not missed.
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    EXPECT_TRUE(Signalled(event_));
    EXPECT_EQ(Fired(), 1u);
}

TEST_F(InterruptLineTest, MaskedInterruptWaitsAndFiresWhenUnmasked) {
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    InterruptMask(sysIntr_, TRUE);
    sim::SetIrqLevel(kIrq, true);
    EXPECT_FALSE(Signalled(event_));
    // A masked interrupt is not taken at all. It is not taken with its event held back, which
    // would leave it in service here.
    EXPECT_FALSE(sim::IrqInService(kIrq));
    // Unmasking looks at the level again. The line has been high since before, and no new change
    // on it is needed.
    InterruptMask(sysIntr_, FALSE);
    EXPECT_TRUE(Signalled(event_));
    EXPECT_EQ(Fired(), 1u);
}

TEST_F(InterruptLineTest, UnmaskingNeverReArmsAnInterruptInService) {
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    sim::SetIrqLevel(kIrq, true);
    ASSERT_TRUE(Signalled(event_));

    // The line is still high during this pair, so an unmask that looked only at the level would
    // set the event a second time before the driver had called InterruptDone.
    InterruptMask(sysIntr_, TRUE);
    InterruptMask(sysIntr_, FALSE);
    EXPECT_FALSE(Signalled(event_));
    EXPECT_TRUE(InterruptController::Instance().IsInService(sysIntr_));

    // Done while masked leaves it pending; the unmask then takes it.
    InterruptMask(sysIntr_, TRUE);
    // This ends service, but the mask keeps the high line from being taken. The count stays at 1
    // until the unmask below makes it 2.
    InterruptDone(sysIntr_);
    EXPECT_FALSE(Signalled(event_));
    InterruptMask(sysIntr_, FALSE);
    EXPECT_TRUE(Signalled(event_));
    EXPECT_EQ(Fired(), 2u);
}

TEST_F(InterruptLineTest, DisabledInterruptNeverFiresAgainUntilInitializedAgain) {
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    sim::SetIrqLevel(kIrq, true);
    ASSERT_TRUE(Signalled(event_));
    // Disabling ends service as well as the binding, even though the line is still high and no
    // InterruptDone was called.
    InterruptDisable(sysIntr_);
    EXPECT_FALSE(sim::IrqInService(kIrq));

    // InterruptDone, a new rise of the line and an unmask can each cause a bound interrupt to be
    // taken. Here all three are tried on an unbound one, and the count has to stay at 1.
    InterruptDone(sysIntr_);
    sim::SetIrqLevel(kIrq, false);
    sim::SetIrqLevel(kIrq, true);
    InterruptMask(sysIntr_, FALSE);
    EXPECT_FALSE(Signalled(event_));
    EXPECT_EQ(Fired(), 1u);

    // The same number may be bound again after a disable. The line was left high by the steps
    // above, so it fires at once.
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    EXPECT_TRUE(Signalled(event_));
}

TEST_F(InterruptLineTest, OtherLinesDoNotFireThisInterrupt) {
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    // The neighbouring line is tried both as a level and as an edge, since the two are reported by
    // different calls.
    sim::SetIrqLevel(kIrq + 1, true);
    sim::PulseIrq(kIrq + 1);
    EXPECT_FALSE(Signalled(event_));
    // TearDown lowers only kIrq, so this line has to be lowered here.
    sim::SetIrqLevel(kIrq + 1, false);
}

TEST_F(InterruptLineTest, ProcessorMaskHoldsDeliveryUntilTheOutermostRestore) {
    ASSERT_TRUE(InterruptInitialize(sysIntr_, event_, nullptr, 0));
    // The counters are running totals that other tests add to, so only differences are compared at
    // the end.
    const auto before = host::ProcessorInterruptCounters();
    const DWORD outer = DisableProcessorInterrupts();
    const DWORD inner = DisableProcessorInterrupts();
    // The result is the earlier state: 1 when interrupts were enabled, 0 when this thread had
    // already masked them. Each value has to go back to the restore that pairs with its disable.
    EXPECT_EQ(outer, 1u);
    EXPECT_EQ(inner, 0u);
    EXPECT_TRUE(host::ProcessorInterruptCounters().masked);

    sim::SetIrqLevel(kIrq, true);
    EXPECT_FALSE(Signalled(event_));
    // Restoring the inner value 0 leaves the mask on. Only the outer 1 opens it, and the line that
    // went high meanwhile is then taken.
    RestoreProcessorInterrupts(inner);
    EXPECT_FALSE(Signalled(event_));
    RestoreProcessorInterrupts(outer);
    EXPECT_TRUE(Signalled(event_));

    const auto after = host::ProcessorInterruptCounters();
    EXPECT_FALSE(after.masked);
    EXPECT_EQ(after.disables - before.disables, 2u);
    EXPECT_EQ(after.restores - before.restores, 2u);
}

TEST(ProcessorMask, KeepsOtherThreadsOutWhileHeld) {
    const DWORD state = DisableProcessorInterrupts();
    std::atomic<bool> entered{false};
    sim::Thread other("other", [&] {
        const DWORD inner = DisableProcessorInterrupts();
        entered = true;
        RestoreProcessorInterrupts(inner);
    });
    // Gives the other thread time to reach its own disable and wait there. Sleeping does not give
    // up the mask.
    Sleep(50);
    EXPECT_FALSE(entered.load());
    // This has to come before the join: the other thread needs the mask to finish, so joining
    // first would wait for good.
    RestoreProcessorInterrupts(state);
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(ProcessorMask, RestoreWithoutDisableIsCountedAndHarmless) {
    const auto before = host::ProcessorInterruptCounters();
    // The value 1 asks for interrupts to be enabled, but no disable is outstanding. The call goes
    // to a counter of its own and leaves the mask open.
    RestoreProcessorInterrupts(1);
    const auto after = host::ProcessorInterruptCounters();
    EXPECT_EQ(after.unmatchedRestores - before.unmatchedRestores, 1u);
    EXPECT_FALSE(after.masked);
}

TEST(EdgeInterrupt, FiresOnEachEdgeAndLatchesOneWhileInService) {
    constexpr unsigned kPulseIrq = 156;
    const DWORD sysIntr = RequestSysIntr(kPulseIrq);
    ASSERT_NE(sysIntr, 0u);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    // Edges before binding are not remembered.
    sim::PulseIrq(kPulseIrq);
    ASSERT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));
    EXPECT_FALSE(Signalled(event));

    sim::PulseIrq(kPulseIrq);
    EXPECT_TRUE(Signalled(event));
    // A pulse leaves no level behind, which is why the InterruptDone that follows finds nothing to
    // take.
    EXPECT_FALSE(host::InterruptController::Instance().LineAsserted(kPulseIrq));
    InterruptDone(sysIntr);
    EXPECT_FALSE(Signalled(event));  // an edge is not a level: nothing left to take

    sim::PulseIrq(kPulseIrq);
    EXPECT_TRUE(Signalled(event));
    sim::PulseIrq(kPulseIrq);  // while in service: latched
    sim::PulseIrq(kPulseIrq);  // a second one merges with it
    EXPECT_FALSE(Signalled(event));
    // Ending service takes the latched edge at once, and the two pulses above give one interrupt
    // between them.
    InterruptDone(sysIntr);
    EXPECT_TRUE(Signalled(event));
    InterruptDone(sysIntr);
    EXPECT_FALSE(Signalled(event));
    // Five pulses were sent. The one before binding counts for nothing, the next two count one
    // each, and the last two merge into one, which gives 3.
    EXPECT_EQ(host::InterruptController::Instance().Counters(sysIntr).fired, 3u);

    InterruptDisable(sysIntr);
    // The event is still open here, so a pulse that wrongly reached the old binding would show up
    // in the check below.
    sim::PulseIrq(kPulseIrq);
    EXPECT_FALSE(Signalled(event));
    CloseHandle(event);
}

TEST(StaticSysIntr, IsSixteenPlusIrq) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A static number needs no request: SYSINTR_FIRMWARE + 4 stands for IRQ 4 and can be bound
    // directly.
    ASSERT_TRUE(InterruptInitialize(SYSINTR_FIRMWARE + 4, event, nullptr, 0));
    EXPECT_EQ(host::InterruptController::Instance().IrqOf(SYSINTR_FIRMWARE + 4), 4u);
    // The next line up is raised first, so a mapping that is off by one would set the event here.
    sim::SetIrqLevel(5, true);
    EXPECT_FALSE(Signalled(event));
    sim::SetIrqLevel(4, true);
    EXPECT_TRUE(Signalled(event));
    sim::SetIrqLevel(4, false);
    sim::SetIrqLevel(5, false);
    InterruptDisable(SYSINTR_FIRMWARE + 4);
    CloseHandle(event);
}

TEST(SysIntrRequest, NumbersStartAtEightyAndEachIsBoundToItsIrq) {
    // Numbers go on rising across the tests of one process, so the expected ones follow from the
    // last number given out. If that was 83, the three requests give 84, 85 and 86; with none
    // before, they start at host::kFirstRequestedSysIntr.
    const std::vector<DWORD> earlier = host::InterruptController::Instance().RequestedSysIntrs();
    const DWORD first = RequestSysIntr(22);
    const DWORD second = RequestSysIntr(22);
    const DWORD third = RequestSysIntr(156);
    EXPECT_EQ(first, earlier.empty() ? host::kFirstRequestedSysIntr : earlier.back() + 1);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, first + 2);
    auto& controller = host::InterruptController::Instance();
    EXPECT_EQ(controller.IrqOf(first), 22u);
    EXPECT_EQ(controller.IrqOf(second), 22u);
    EXPECT_EQ(controller.IrqOf(third), 156u);

    // Both numbers of IRQ 22 are taken by the line, each on its own event.
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(first, a, nullptr, 0));
    ASSERT_TRUE(InterruptInitialize(second, b, nullptr, 0));
    ASSERT_TRUE(InterruptInitialize(third, c, nullptr, 0));
    sim::SetIrqLevel(22, true);
    EXPECT_TRUE(Signalled(a));
    EXPECT_TRUE(Signalled(b));
    // The third number belongs to IRQ 156, so IRQ 22 must not reach it.
    EXPECT_FALSE(Signalled(c));
    sim::SetIrqLevel(22, false);
    for (DWORD s : {first, second, third}) InterruptDisable(s);
    for (HANDLE h : {a, b, c}) CloseHandle(h);
}

TEST(SysIntrRequest, NumberIsWrittenAndReported) {
    DWORD irq = 21;
    DWORD sysIntr = 0;
    DWORD returned = 0;
    // RequestSysIntr passes no pointer for the byte count, so it is checked here: the 4 bytes of
    // one DWORD.
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, 4, &sysIntr, 4, &returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_GE(sysIntr, host::kFirstRequestedSysIntr);
}

struct InitializeFailure {
    const char* name;
    DWORD sysIntr;  // 0xFFFFFFFF: use a freshly requested, already bound one
    bool nullEvent;
    DWORD error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const InitializeFailure& c, std::ostream* os) { *os << c.name; }

class InterruptInitializeFailure : public ::testing::TestWithParam<InitializeFailure> {};

TEST_P(InterruptInitializeFailure, IsRefusedWithItsError) {
    const InitializeFailure& c = GetParam();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD sysIntr = c.sysIntr;
    // Numbers are given out at run time, so the table cannot name a bound one. The first binding
    // made here is what causes the tested call to fail with ERROR_BUSY.
    if (sysIntr == 0xFFFFFFFFu) {
        sysIntr = RequestSysIntr(30);
        ASSERT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));
    }
    // Cleared so that an error code left by an earlier call cannot pass for the one expected.
    SetLastError(0);
    EXPECT_FALSE(InterruptInitialize(sysIntr, c.nullEvent ? nullptr : event, nullptr, 0));
    EXPECT_EQ(GetLastError(), c.error);
    CloseHandle(event);
}

// The lambda turns each case name into part of the test name, so names have to be unique and hold
// no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptInitializeFailure,
    ::testing::Values(InitializeFailure{"Nop", SYSINTR_NOP, false, ERROR_INVALID_PARAMETER},
                      InitializeFailure{"BelowStatic", 15, false, ERROR_INVALID_PARAMETER},
                      InitializeFailure{"NeverRequested", 3000, false, ERROR_INVALID_PARAMETER},
                      InitializeFailure{"Undefined", SYSINTR_UNDEFINED - 1, false, ERROR_INVALID_PARAMETER},
                      InitializeFailure{"NullEvent", SYSINTR_FIRMWARE + 9, true, ERROR_INVALID_PARAMETER},
                      InitializeFailure{"AlreadyBound", 0xFFFFFFFFu, false, ERROR_BUSY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterruptInitializeFault, InjectedFailureBindsNothing) {
    host::ResetFaults();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const DWORD sysIntr = RequestSysIntr(31);
    // Call counts were reset above, so the number 1 picks the very next InterruptInitialize.
    host::FailNthCall(host::Fault::InterruptInitialize, 1);
    EXPECT_FALSE(InterruptInitialize(sysIntr, event, nullptr, 0));
    EXPECT_FALSE(host::InterruptController::Instance().IsBound(sysIntr));
    // Succeeds only because the failed call left no binding; a leftover one would give ERROR_BUSY.
    EXPECT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));
    // The injected failure counts as a call too, hence 2.
    EXPECT_EQ(host::CallCount(host::Fault::InterruptInitialize), 2u);
    InterruptDisable(sysIntr);
    CloseHandle(event);
    host::ResetFaults();
}

TEST(InterruptTrace, ReportsFireAndDoneInOrder) {
    const DWORD sysIntr = RequestSysIntr(33);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::mutex mutex;
    std::vector<host::InterruptTrace> traces;
    // Kept are the records with this number, and those with number 0 if they name IRQ 33. The lock
    // is there because the tracer may be called from a thread other than this one.
    host::InterruptController::Instance().SetTracer([&](const host::InterruptTrace& t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (t.sysIntr == sysIntr || (t.sysIntr == 0 && t.irq == 33)) traces.push_back(t);
    });
    ASSERT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));
    sim::SetIrqLevel(33, true);
    sim::SetIrqLevel(33, false);
    InterruptDone(sysIntr);
    InterruptDisable(sysIntr);
    // The tracer captures local variables by reference, so it has to be removed before they go out
    // of scope.
    host::InterruptController::Instance().SetTracer({});

    using K = host::InterruptTraceKind;
    std::vector<K> kinds;
    for (const auto& t : traces) kinds.push_back(t.kind);
    // Raising the line gives Level and then Fire, while lowering it gives Level alone. The line is
    // low by the time of InterruptDone, so no second Fire follows Done.
    EXPECT_EQ(kinds, (std::vector<K>{K::Initialize, K::Level, K::Fire, K::Level, K::Done, K::Disable}));
    CloseHandle(event);
}

// A driver-like service thread against a device thread: every assertion is taken exactly once,
// none is lost and none is doubled.
TEST(InterruptThreads, EveryAssertionIsTakenOnce) {
    constexpr unsigned kIrq = 45;
    constexpr int kRounds = 500;
    const DWORD sysIntr = RequestSysIntr(kIrq);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));

    std::mutex mutex;
    std::condition_variable cleared;
    bool pending = false;  // the device's interrupt cause
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};

    sim::Thread service("service", [&] {
        while (!stop) {
            // The time-out lets the loop look at the stop flag again when no more interrupts come;
            // an endless wait would block the join.
            if (WaitForSingleObject(event, 100) != WAIT_OBJECT_0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (pending) {
                    pending = false;
                    ++taken;
                    // The line drops before InterruptDone below. Otherwise InterruptDone would
                    // find it high and fire again for a cause already handled, and the fired count
                    // would pass kRounds.
                    sim::SetIrqLevel(kIrq, false);
                }
            }
            cleared.notify_all();
            // The device may have raised the line again since the lock was released. That is not
            // lost: the line is high, so this call takes it.
            InterruptDone(sysIntr);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        // The next round waits until the last cause is cleared. Raising a line that is still high
        // would merge two rounds into one interrupt.
        ASSERT_TRUE(cleared.wait_for(lock, std::chrono::seconds(10), [&] { return !pending; }));
        pending = true;
        // Raised under the mutex, so the flag and the line change together as seen by the service
        // thread.
        sim::SetIrqLevel(kIrq, true);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for the last round to be taken; stopping earlier could end the service thread with
        // one assertion still open.
        EXPECT_TRUE(cleared.wait_for(lock, std::chrono::seconds(10), [&] { return !pending; }));
    }
    stop = true;
    service.join();
    EXPECT_EQ(taken.load(), kRounds);
    // Equal counts show that no interrupt fired without a cause: 500 rounds, 500 interrupts.
    EXPECT_EQ(host::InterruptController::Instance().Counters(sysIntr).fired, static_cast<std::uint64_t>(kRounds));
    InterruptDisable(sysIntr);
    CloseHandle(event);
}

TEST(InterruptDelivery, InterruptDisabledBeforeItsEventWasSetNeverSetsIt) {
    // Taken, then disabled before the delivery thread ran: the event stays untouched, so the
    // driver may close it right after InterruptDisable. Rebinding does not revive the old one.
    constexpr unsigned kIrq = 46;
    const DWORD sysIntr = RequestSysIntr(kIrq);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto& controller = InterruptController::Instance();

    // Holds the gap open between taking an interrupt and setting its event, which is otherwise too
    // short to hit on purpose.
    controller.PauseDelivery(true);
    ASSERT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));
    sim::SetIrqLevel(kIrq, true);
    EXPECT_EQ(controller.Counters(sysIntr).fired, 1u);
    InterruptDisable(sysIntr);
    // The line is low before the interrupt is bound again, so an event seen afterwards could only
    // come from the old, cancelled delivery.
    sim::SetIrqLevel(kIrq, false);
    // Number and event are the same as before, so neither can tell a leftover delivery from a new
    // one.
    ASSERT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));
    controller.PauseDelivery(false);
    EXPECT_FALSE(Signalled(event));

    // The same sequence without the disable does set it.
    controller.PauseDelivery(true);
    sim::SetIrqLevel(kIrq, true);
    controller.PauseDelivery(false);
    EXPECT_TRUE(Signalled(event));
    sim::SetIrqLevel(kIrq, false);
    InterruptDisable(sysIntr);
    CloseHandle(event);
}

TEST(InterruptDelivery, TerminatedDriverThreadRaisingALineDoesNotStallTheLines) {
    // A device raises its line on a driver thread that has been terminated (it stops for good at
    // its next kernel-service entry). Raising the line must not be such an entry: otherwise the
    // thread would stop while the line lock is held and no line could change again.
    constexpr unsigned kIrq = 47;
    const DWORD sysIntr = RequestSysIntr(kIrq);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(sysIntr, event, nullptr, 0));
    struct Shared {
        std::atomic<bool> started{false};
        std::atomic<bool> go{false};
        std::atomic<bool> raised{false};
    } shared;
    // Made with CreateThread because TerminateThread needs a thread handle.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            s->started = true;
            while (!s->go) std::this_thread::yield();  // no kernel service while waiting
            sim::SetIrqLevel(kIrq, true);
            s->raised = true;
            return 0;
        },
        &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread never blocks, so this side spins too (a wall-clock bound only guards a hang).
    const auto spinUntil = [](const std::atomic<bool>& flag) {
        // A steady clock is used so that a change of the system time cannot shorten or stretch the
        // limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return flag.load();
    };
    ASSERT_TRUE(spinUntil(shared.started));
    // The thread is only spinning now, so it keeps running after this call. It is released
    // afterwards, which makes sure that it raises the line as a terminated thread.
    ASSERT_TRUE(TerminateThread(thread, 7));
    shared.go = true;
    // The flag is set after SetIrqLevel returns, so seeing it shows that the thread got through
    // the call.
    EXPECT_TRUE(spinUntil(shared.raised));
    sim::SetIrqLevel(kIrq, false);  // would hang if the line lock were still held
    // Lowering the line does not take back an interrupt that was already taken.
    EXPECT_TRUE(Signalled(event));
    InterruptDisable(sysIntr);
    CloseHandle(thread);
    CloseHandle(event);
}

TEST(InterruptSink, ControllerIsInstalledWhenTheHostLoads) {
    // sim::SetIrqLevel and sim::PulseIrq reach the controller through this sink, and no test
    // installs it by hand.
    EXPECT_EQ(sim::GetInterruptSink(), &host::InterruptController::Instance());
}

}  // namespace
