// The GPS timing-pulse thread: its settings, its set-up and the pulses it gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/board/gps_pulse_thread.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "host/kernel_objects.h"
#include "sim/clock_wait.h"
#include "sim/interrupt_lines.h"
#include "sim/sim_clock.h"
#include "tests/board/board_test_util.h"

namespace {

using board_test::PlatformThread;
using board_test::WaitUntil;

// The path lies under HKEY_LOCAL_MACHINE. Its presence alone matters to the thread: without the
// key the pulse is disabled, while an existing but empty key runs it with the defaults.
const std::u16string kKey = u"Drivers\\BuiltIn\\GPS";

// Each test puts settings or injected faults in place, runs the real GpsPulseThreadMain on the
// simulated kernel and judges it from outside, by its exit code, its requested interrupt, its
// priority and whether its named event exists. The fixture itself undoes only the injected faults.
class GpsPulseThreadTest : public ::testing::Test {
protected:
    // Faults are reset on both sides of a test, so one that was armed but never used up, for
    // instance after a fatal assertion, does not reach the next test.
    void SetUp() override { host::ResetFaults(); }
    void TearDown() override { host::ResetFaults(); }

    // The thread as the GPS port starts it. Once running it never ends, so it is not joined.
    struct PulseThread {
        // It has to stay open after the thread has ended too, because the exit code is read
        // through it.
        HANDLE handle;
        // True only when the thread has ended in time; a time-out and a failed wait both give
        // false.
        bool Join(DWORD timeoutMs) const { return WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0; }
    };
    // The thread runs from this call on, so registry values and injected faults must be set before
    // it.
    PulseThread StartThread() { return PulseThread{CreateThread(nullptr, 0, GpsPulseThreadMain, nullptr, 0, nullptr)}; }

    static DWORD ExitCode(const PulseThread& thread) {
        // GetExitCodeThread gives this same value for a thread that is still running, and a failed
        // query leaves it in place.
        DWORD code = STILL_ACTIVE;
        GetExitCodeThread(thread.handle, &code);
        return code;
    }

    // The system interrupt the thread obtained for the pulse IRQ, once it is bound.
    static DWORD WaitForPulseInterrupt() {
        // Zero stays the answer when the wait gives up, which is why callers compare the result
        // with 0 before using it.
        DWORD found = 0;
        WaitUntil([&] {
            for (DWORD sysIntr : host::InterruptController::Instance().RequestedSysIntrs()) {
                // A requested interrupt is not enough: the search goes on until the controller
                // also reports it bound, and it skips interrupts that belong to other IRQs.
                if (host::InterruptController::Instance().IrqOf(sysIntr) == board::kGpsPulseIrq &&
                    host::InterruptController::Instance().IsBound(sysIntr)) {
                    found = sysIntr;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // An event of that name exists already (ours is then the driver's).
    static HANDLE OpenNamedEvent(const std::u16string& name, bool* existed) {
        // Clears what an earlier call left, so that ERROR_ALREADY_EXISTS below can only come from
        // this CreateEventW.
        SetLastError(0);
        // Creating is the probe: CreateEventW opens an existing event of that name and otherwise
        // makes a new one. In the second case the name exists because of the probe itself, so
        // callers close the handle before anything else depends on the name.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        *existed = GetLastError() == ERROR_ALREADY_EXISTS;
        return event;
    }
};

struct DisabledCase {
    const char* label;
    bool createKey;
    bool setEnable;
    // Used only when both createKey and setEnable are true.
    DWORD enable;
};

class GpsPulseDisabledTest : public GpsPulseThreadTest, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(GpsPulseDisabledTest, EndsAtOnceWithoutInterruptOrEvent) {
    const DisabledCase& c = GetParam();
    if (c.createKey) {
        HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kKey);
        ASSERT_NE(key, nullptr);
        RegCloseKey(key);
        // The value is written only into a key that was created above, so the missing-key case
        // really leaves the registry without it.
        if (c.setEnable) board_test::SetDword(HKEY_LOCAL_MACHINE, kKey, u"GPS1HzEnable", c.enable);
    }
    auto thread = StartThread();
    ASSERT_TRUE(thread.Join(5000));
    EXPECT_EQ(ExitCode(thread), board::kGpsPulseExitDisabled);
    EXPECT_TRUE(host::InterruptController::Instance().RequestedSysIntrs().empty());
    // The list above would also be empty after a refused request; the call count shows that no
    // request was even tried.
    EXPECT_EQ(host::CallCount(host::Fault::KernelIoControl, IOCTL_HAL_REQUEST_SYSINTR), 0u);
    // Preset to the opposite of what is expected, so the check depends on the probe having written
    // it.
    bool existed = true;
    HANDLE event = OpenNamedEvent(u"CV_GPS_1HZ_SIGNAL", &existed);
    EXPECT_FALSE(existed);
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Settings, GpsPulseDisabledTest,
                         ::testing::Values(DisabledCase{"MissingKey", false, false, 0},
                                           DisabledCase{"EnableZero", true, true, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// GPS1HzEnable is absent here, so this also shows that only an explicit zero turns the pulse off.
// The defaults are priority 85 and the event name CV_GPS_1HZ_SIGNAL.
TEST_F(GpsPulseThreadTest, EmptyKeyRunsWithDefaults) {
    HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_NE(key, nullptr);
    // This closes the handle only; the empty key stays in the registry for the thread to find.
    RegCloseKey(key);

    auto thread = StartThread();
    const DWORD sysIntr = WaitForPulseInterrupt();
    ASSERT_NE(sysIntr, 0u);
    // Binding the interrupt and changing the priority are separate steps, so the priority is
    // polled. The name is then probed without a further wait: the test counts on the pulse event
    // existing once the priority is reached, since an earlier probe would create the event itself.
    ASSERT_TRUE(WaitUntil([&] { return CeGetThreadPriority(thread.handle) == 85; }));
    EXPECT_EQ(ExitCode(thread), STILL_ACTIVE);

    bool existed = false;
    HANDLE event = OpenNamedEvent(u"CV_GPS_1HZ_SIGNAL", &existed);
    EXPECT_TRUE(existed);
    CloseHandle(event);

    // The pulse input was routed: GPIO 105 (IRQ 156 - 51) in mode 16.
    const auto routes = host::GpioIrqRoutes();
    // Fatal on a mismatch, because the next lines index the list.
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].gpio, 105u);
    EXPECT_EQ(routes[0].mode, 16u);
}

// Neither value is the default, so both must come from the registry. The key is not created
// separately here: writing the first value has to bring it into being.
TEST_F(GpsPulseThreadTest, CustomNameAndPriority) {
    board_test::SetString(HKEY_LOCAL_MACHINE, kKey, u"GPS1HzEventName", u"Fleet_Second_Tick");
    board_test::SetDword(HKEY_LOCAL_MACHINE, kKey, u"Priority256", 77);

    auto thread = StartThread();
    ASSERT_NE(WaitForPulseInterrupt(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return CeGetThreadPriority(thread.handle) == 77; }));

    bool existed = false;
    HANDLE custom = OpenNamedEvent(u"Fleet_Second_Tick", &existed);
    EXPECT_TRUE(existed);
    CloseHandle(custom);
    // The custom name must replace the default one, not be added to it.
    HANDLE fallback = OpenNamedEvent(u"CV_GPS_1HZ_SIGNAL", &existed);
    EXPECT_FALSE(existed);
    CloseHandle(fallback);
}

struct LongNameCase {
    const char* label;
    // Counted without the terminator, which the next field adds or leaves out.
    std::size_t units;     // characters of the stored name
    bool terminated;       // whether the stored bytes include a terminator
    bool expectCustom;
};

class GpsPulseLongNameTest : public GpsPulseThreadTest, public ::testing::WithParamInterface<LongNameCase> {};

// The name buffer holds 520 bytes: 259 characters and the terminator. Longer names cannot be read,
// and a value that fills the buffer without a terminator is not read past its end.
TEST_P(GpsPulseLongNameTest, FallsBackToDefaultWhenItDoesNotFit) {
    const LongNameCase& c = GetParam();
    std::u16string name(c.units, u'N');
    // Overwrites the fill with A to Z over and over (index 25 is Z, index 26 is A again), so a
    // name read from a wrong offset would not match.
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(u'A' + i % 26);
    // The stored sizes are (259 + 1) * 2 = 520 bytes, which just fits, (300 + 1) * 2 = 602, which
    // is too long, and 260 * 2 = 520 with no terminator among them.
    const DWORD bytes = static_cast<DWORD>((name.size() + (c.terminated ? 1 : 0)) * sizeof(WCHAR));
    // Stored as raw bytes of type REG_SZ, so that the length is exactly the one computed and the
    // terminator can really be missing.
    board_test::SetBytes(HKEY_LOCAL_MACHINE, kKey, u"GPS1HzEventName", REG_SZ, name.c_str(), bytes);

    auto thread = StartThread();
    ASSERT_NE(WaitForPulseInterrupt(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return CeGetThreadPriority(thread.handle) == 85; }));

    bool existed = false;
    HANDLE fallback = OpenNamedEvent(u"CV_GPS_1HZ_SIGNAL", &existed);
    // The default event must exist exactly when the custom name is not expected, so a thread that
    // created both or neither fails.
    EXPECT_EQ(existed, !c.expectCustom);
    CloseHandle(fallback);
    if (c.expectCustom) {
        HANDLE custom = OpenNamedEvent(name, &existed);
        EXPECT_TRUE(existed);
        CloseHandle(custom);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, GpsPulseLongNameTest,
                         ::testing::Values(LongNameCase{"LongestThatFits", 259, true, true},
                                           LongNameCase{"TooLong", 300, true, false},
                                           LongNameCase{"FillsBufferUnterminated", 260, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The refusal is checked twice: on SetUpPulseInterrupt directly, for what it leaves in its
// outputs, and then on the whole thread, for its exit code and the absent pulse event.
TEST_F(GpsPulseThreadTest, RefusedInterruptRequestEndsWithOne) {
    HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
    // All requests fail, not just the first, because both the direct call and the thread make one.
    host::FailAllCalls(host::Fault::KernelIoControl, true, IOCTL_HAL_REQUEST_SYSINTR);

    // An arbitrary start value: the check for SYSINTR_UNDEFINED passes only if the failing call
    // overwrites it.
    DWORD sysIntr = 0x1234;
    HANDLE event = nullptr;
    EXPECT_FALSE(SetUpPulseInterrupt(156, &sysIntr, nullptr, &event, 16));
    EXPECT_EQ(sysIntr, SYSINTR_UNDEFINED);
    EXPECT_EQ(event, nullptr);

    auto thread = StartThread();
    ASSERT_TRUE(thread.Join(5000));
    EXPECT_EQ(ExitCode(thread), board::kGpsPulseExitSetUpFailed);
    bool existed = true;
    HANDLE pulse = OpenNamedEvent(u"CV_GPS_1HZ_SIGNAL", &existed);
    EXPECT_FALSE(existed);
    CloseHandle(pulse);
}

struct SetUpFailureCase {
    const char* label;
    host::Fault fault;
    // For KernelIoControl this is the control code whose call fails, so the interrupt request can
    // still succeed and only the routing is refused. The other faults pass 0.
    std::uint32_t code;
};

class GpsPulseSetUpFailureTest : public GpsPulseThreadTest,
                                 public ::testing::WithParamInterface<SetUpFailureCase> {};

TEST_P(GpsPulseSetUpFailureTest, LaterSetUpStepsFailTooWithOne) {
    HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
    // The first matching call fails. For EventCreation that is the interrupt's event, the pulse
    // event being the second one created.
    host::FailNthCall(GetParam().fault, 1, GetParam().code);
    auto thread = StartThread();
    ASSERT_TRUE(thread.Join(5000));
    EXPECT_EQ(ExitCode(thread), board::kGpsPulseExitSetUpFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GpsPulseSetUpFailureTest,
    ::testing::Values(SetUpFailureCase{"InterruptMode", host::Fault::KernelIoControl, IOCTL_HAL_GPIO_IRQ_ROUTE},
                      SetUpFailureCase{"InterruptEvent", host::Fault::EventCreation, 0},
                      SetUpFailureCase{"InterruptInitialize", host::Fault::InterruptInitialize, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Counterpart of the InterruptEvent case: the interrupt is set up in full and only the named event
// cannot be made, yet the exit code is the same.
TEST_F(GpsPulseThreadTest, PulseEventCreationFailureEndsWithOne) {
    HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
    host::FailNthCall(host::Fault::EventCreation, 2);  // the first is the interrupt event
    auto thread = StartThread();
    ASSERT_TRUE(thread.Join(5000));
    EXPECT_EQ(ExitCode(thread), board::kGpsPulseExitSetUpFailed);
}

// Every timing pulse releases each thread waiting at that moment, leaves the event non-signalled
// and is acknowledged with InterruptDone after the event was pulsed.
TEST_F(GpsPulseThreadTest, ThreeTimingPulses) {
    HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);

    auto thread = StartThread();
    const DWORD sysIntr = WaitForPulseInterrupt();
    ASSERT_NE(sysIntr, 0u);
    ASSERT_TRUE(WaitUntil([&] { return CeGetThreadPriority(thread.handle) == 85; }));
    bool existed = false;
    // This is the driver's own event object. The waiters, the tracer and the signal check all use
    // this handle, so it stays open until the end.
    HANDLE pulse = OpenNamedEvent(u"CV_GPS_1HZ_SIGNAL", &existed);
    ASSERT_TRUE(existed);

    // At each InterruptDone, how many application threads were still waiting on the event.
    std::mutex mutex;
    std::vector<std::size_t> waitingAtDone;
    // The tracer refers to locals of this test and may be called on another thread, hence the
    // mutex and its removal before the results are read.
    host::InterruptController::Instance().SetTracer([&](const host::InterruptTrace& trace) {
        if (trace.kind == host::InterruptTraceKind::Done && trace.sysIntr == sysIntr) {
            std::lock_guard<std::mutex> lock(mutex);
            // Zero here proves the order: had the driver acknowledged the interrupt before pulsing
            // the event, the three waiters would still be counted.
            waitingAtDone.push_back(host::WaitingThreadCount(pulse));
        }
    });

    // More than one, since a pulse that released a single thread would leave the woken count at 1.
    constexpr int kWaiters = 3;
    for (int round = 1; round <= 3; ++round) {
        std::atomic<int> woken{0};
        std::vector<std::unique_ptr<PlatformThread>> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.push_back(std::make_unique<PlatformThread>([&] {
                if (WaitForSingleObject(pulse, 10000) == WAIT_OBJECT_0) ++woken;
                return DWORD{0};
            }));
        }
        // The pulse may come only when all three are waiting. The event does not stay signalled,
        // so a thread arriving later would miss it and sit out its time-out.
        ASSERT_TRUE(WaitUntil([&] { return host::WaitingThreadCount(pulse) == kWaiters; }));
        sim::PulseIrq(board::kGpsPulseIrq);
        ASSERT_TRUE(WaitUntil([&] { return woken.load() == kWaiters; })) << "round " << round;
        // The counter runs on over the rounds, so round 2 waits for 2. The next interrupt is thus
        // raised only after the previous one has been acknowledged.
        ASSERT_TRUE(WaitUntil([&] {
            return host::InterruptController::Instance().Counters(sysIntr).done == static_cast<unsigned>(round);
        }));
        for (auto& waiter : waiters) ASSERT_TRUE(waiter->Join(5000));
        EXPECT_EQ(host::EventIsSignalled(pulse), std::optional<bool>(false));
    }
    host::InterruptController::Instance().SetTracer({});

    const auto counters = host::InterruptController::Instance().Counters(sysIntr);
    EXPECT_EQ(counters.fired, 3u);
    EXPECT_EQ(counters.done, 3u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(waitingAtDone, (std::vector<std::size_t>{0, 0, 0}));
    CloseHandle(pulse);
}

// A wait that keeps failing (here: its event handle closed under it) must not make the thread
// spin: it backs off between tries, as the port's interrupt thread does. The wait-entry hook
// records the simulated time of each failed try and, once it has enough, parks the thread for good
// (a spinning thread would otherwise hold the clock).
constexpr unsigned kFailedWaitsRecorded = 21;
// The hook is a free function, so what it shares with the test lives in globals. This id lets it
// ignore the waits of other threads.
std::atomic<DWORD> g_pulseThreadId{0};
// Makes the hook close the handle once, at the pulse thread's next unlimited wait.
std::atomic<bool> g_closeArmed{false};
std::atomic<HANDLE> g_closedHandle{nullptr};
std::mutex g_failedMutex;
sim::ClockCondition g_failedChanged;
std::vector<sim::SimClock::time_point> g_failedAt;  // guarded by g_failedMutex

void CloseTheEventAtTheWaitEntry(HANDLE object, DWORD milliseconds) {
    // Finite waits pass as well, so that only the unlimited wait for the pulse is closed or
    // counted.
    if (GetCurrentThreadId() != g_pulseThreadId.load() || milliseconds != INFINITE) return;
    // The exchange lets just one entry close the handle. That entry goes on below and is recorded
    // as the first failed try, since its wait starts on a closed handle.
    if (g_closeArmed.exchange(false)) {
        g_closedHandle = object;
        CloseHandle(object);
    }
    if (object != g_closedHandle.load()) return;
    std::unique_lock<std::mutex> lock(g_failedMutex);
    if (g_failedAt.size() < kFailedWaitsRecorded) {
        g_failedAt.push_back(sim::SimClock::now());
        g_failedChanged.NotifyAll();
    }
    if (g_failedAt.size() == kFailedWaitsRecorded) {
        // The predicate is never true, so the thread stays here. Waiting releases the mutex, which
        // lets the test read the recorded times.
        g_failedChanged.Wait(lock, [] { return false; }, "parked by the test");
    }
}

TEST_F(GpsPulseThreadTest, FailingWaitDoesNotSpin) {
    HKEY key = board_test::CreateKey(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
    DWORD id = 0;
    host::SetWaitEntryHook(&CloseTheEventAtTheWaitEntry);
    // Created suspended, so that the id is stored before the thread's first wait; running at once,
    // it could enter the hook while the id was still 0.
    PulseThread thread{CreateThread(nullptr, 0, GpsPulseThreadMain, nullptr, CREATE_SUSPENDED, &id)};
    g_pulseThreadId = id;
    ResumeThread(thread.handle);
    const DWORD sysIntr = WaitForPulseInterrupt();
    ASSERT_NE(sysIntr, 0u);
    // Armed only after the interrupt is bound, so the set-up itself is not disturbed.
    g_closeArmed = true;
    sim::PulseIrq(board::kGpsPulseIrq);  // its next wait finds the handle closed
    std::vector<sim::SimClock::time_point> failedAt;
    {
        std::unique_lock<std::mutex> lock(g_failedMutex);
        ASSERT_TRUE(g_failedChanged.WaitFor(lock, std::chrono::seconds(5),
                                            [] { return g_failedAt.size() == kFailedWaitsRecorded; }))
            << g_failedAt.size() << " failed waits";
        failedAt = g_failedAt;
    }
    host::SetWaitEntryHook(nullptr);
    // Each try after a failed one comes the back-off later, no sooner (a spinning thread tries again
    // at once) and no later.
    const auto backoff = std::chrono::milliseconds(board::kGpsPulseFailedWaitBackoffMs);
    // The 21 recorded times give 20 gaps, the first being between entries 0 and 1.
    for (std::size_t i = 1; i < failedAt.size(); ++i) {
        const auto gap = failedAt[i] - failedAt[i - 1];
        EXPECT_GE(gap, backoff) << "try " << i;
        EXPECT_LT(gap, backoff + std::chrono::microseconds(100)) << "try " << i;
    }
    // Failing waits must not end the thread either; at this point it is parked in the hook.
    EXPECT_EQ(ExitCode(thread), STILL_ACTIVE);
}

}  // namespace
