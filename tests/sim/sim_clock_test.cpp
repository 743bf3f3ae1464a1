// The simulation's clock on its own: virtual time that jumps to the next event once every thread
// is blocked and never passes a wake-up, timers, clock conditions, threads, blocks outside the
// simulation, the modelled cost of work, the reports of a stalled simulation, and the real and
// free modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/syscall.h>

#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"
#include "sim/sim_timer.h"

namespace {

using namespace std::chrono_literals;
using sim::SimClock;
using Time = SimClock::time_point;
using WallClock = std::chrono::steady_clock;

SimClock& Clock() { return SimClock::Instance(); }
Time Now() { return SimClock::now(); }

// Spins (never waiting on the clock) until done() holds; the wall-clock limit only guards against
// a hang.
template <class Pred>
bool SpinUntil(Pred done, WallClock::duration limit = 60s) {
    const auto deadline = WallClock::now() + limit;
    while (!done()) {
        if (WallClock::now() > deadline) return done();
        std::this_thread::yield();
    }
    return true;
}

// Has the scheduler run an event posted now? Spins for it without blocking the calling thread.
bool SchedulerRunsAnEventNow() {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Clock().Post([ran] { *ran = true; });
    return SpinUntil([&] { return ran->load(); });
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Records what the stall handler is given, and puts the default back at the end.
class StallRecorder {
public:
    explicit StallRecorder(std::function<void()> unstick = {}) {
        Clock().SetStallHandler([this, unstick](const std::string& report) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reports_.push_back(report);
            }
            reported_ = true;
            if (unstick) unstick();
        });
    }
    ~StallRecorder() { Clock().SetStallHandler(nullptr); }
    bool Reported() const { return reported_.load(); }
    std::vector<std::string> Reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
    std::atomic<bool> reported_{false};
};

// --- Virtual time -------------------------------------------------------------------------------

TEST(VirtualTime, JumpsToTheNextEventWhenEveryThreadIsBlocked) {
    ASSERT_EQ(Clock().Mode(), sim::ClockMode::Virtual) << "tests run in virtual mode";
    const auto wallStart = WallClock::now();
    const Time start = Now();
    sim::SleepFor(1000s);
    EXPECT_EQ(Now() - start, 1000s);

    // A wait with a long time-out ends at exactly the event that satisfies it.
    std::mutex m;
    sim::ClockCondition cond;
    bool fired = false;
    Time firedAt{};
    sim::Timer timer([&] {
        std::lock_guard<std::mutex> lock(m);
        fired = true;
        firedAt = Now();
        cond.NotifyAll();
    });
    const Time armed = Now();
    timer.ArmAfter(250ms);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cond.WaitFor(lock, 100s, [&] { return fired; }));
        EXPECT_EQ(firedAt, armed + 250ms);
    }
    EXPECT_EQ(Now(), armed + 250ms);
    // Over a thousand simulated seconds took a moment of wall time (generous for a loaded machine).
    EXPECT_LT(WallClock::now() - wallStart, 60s);
}

TEST(VirtualTime, NeverPassesAWakeUpAndStandsStillWhileAThreadRuns) {
    std::mutex m;
    sim::ClockCondition cond;
    bool flag = false;
    std::atomic<bool> sleeperDone{false};
    Time sleeperWoke{};
    const Time start = Now();
    sim::Timer timer([&] {
        std::lock_guard<std::mutex> lock(m);
        flag = true;
        cond.NotifyAll();
    });
    timer.ArmAt(start + 3ms);
    sim::Thread sleeper("sleeper", [&] {
        sim::SleepUntil(start + 10ms);
        sleeperWoke = Now();
        sleeperDone = true;
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cond.Wait(lock, [&] { return flag; }, "the timer's flag");
    }
    // Woken by the event at 3 ms: that is the time it sees.
    EXPECT_EQ(Now(), start + 3ms);
    // While this thread runs, time stands still, although the scheduler is busy and the sleeper's
    // deadline is pending.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(SchedulerRunsAnEventNow());
        ASSERT_EQ(Now(), start + 3ms);
    }
    EXPECT_FALSE(sleeperDone.load());
    sleeper.join();
    EXPECT_EQ(sleeperWoke, start + 10ms);
    EXPECT_EQ(Now(), start + 10ms);
}

TEST(VirtualTime, AnEventDueNowRunsAtOnceWhileAThreadRuns) {
    // Posted over and over from a thread that never waits, with a later event pending: each one
    // runs without the thread having to block, at the time it was posted for (the hang guard is
    // far below the watchdog).
    ASSERT_NE(Clock().Self(), nullptr) << "this thread takes part";
    sim::Timer later([] {});
    later.ArmAfter(1s);
    const Time start = Now();
    for (int i = 0; i < 2000; ++i) {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        Clock().Post([ran] { *ran = true; });
        ASSERT_TRUE(SpinUntil([&] { return ran->load(); }, 5s)) << "event " << i << " did not run";
    }
    EXPECT_EQ(Now(), start);
}

TEST(VirtualTime, EventsRunAtTheirTimeInTheOrderScheduled) {
    std::mutex m;
    std::vector<std::pair<int, Time>> log;
    std::vector<bool> onScheduler;
    auto note = [&](int id) {
        return [&, id] {
            std::lock_guard<std::mutex> lock(m);
            log.emplace_back(id, Now());
            onScheduler.push_back(Clock().OnSchedulerThread() && Clock().Self() == nullptr);
        };
    };
    const Time start = Now();
    Clock().At(start + 5ms, note(1));
    Clock().At(start + 2ms, note(2));
    Clock().At(start + 5ms, note(3));  // the same time as 1: after it
    Clock().Post(note(4));
    sim::SleepFor(10ms);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(log.size(), 4u);
    const std::pair<int, Time> expected[] = {{4, start}, {2, start + 2ms}, {1, start + 5ms}, {3, start + 5ms}};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].first, expected[i].first) << i;
        EXPECT_EQ(log[i].second, expected[i].second) << i;
        EXPECT_TRUE(onScheduler[i]) << i;
    }
    EXPECT_FALSE(Clock().OnSchedulerThread());
}

// --- Timers ---------------------------------------------------------------------------------------

class TimerTest : public ::testing::Test {
protected:
    std::vector<Time> Fires() {
        std::lock_guard<std::mutex> lock(m);
        return fires;
    }
    std::mutex m;
    std::vector<Time> fires;
    sim::Timer timer{[this] {
        std::lock_guard<std::mutex> lock(m);
        fires.push_back(Now());
    }};
};

TEST_F(TimerTest, ArmReArmAndCancel) {
    const Time start = Now();
    EXPECT_FALSE(timer.Armed());
    EXPECT_FALSE(timer.Deadline().has_value());

    timer.ArmAfter(5ms);
    EXPECT_TRUE(timer.Armed());
    EXPECT_EQ(timer.Deadline(), start + 5ms);
    timer.ArmAfter(2ms);                       // earlier: replaces the first arming
    EXPECT_EQ(timer.Deadline(), start + 2ms);
    sim::SleepUntil(start + 10ms);
    EXPECT_EQ(Fires(), std::vector<Time>{start + 2ms});
    EXPECT_FALSE(timer.Armed()) << "a one-shot";

    timer.ArmAt(start + 12ms);
    timer.ArmAt(start + 18ms);                 // later: replaces it too
    sim::SleepUntil(start + 15ms);
    EXPECT_EQ(Fires().size(), 1u);
    sim::SleepUntil(start + 20ms);
    EXPECT_EQ(Fires(), (std::vector<Time>{start + 2ms, start + 18ms}));

    timer.ArmAt(start + 25ms);
    timer.Cancel();
    EXPECT_FALSE(timer.Armed());
    EXPECT_FALSE(timer.Deadline().has_value());
    sim::SleepUntil(start + 30ms);
    EXPECT_EQ(Fires().size(), 2u);

    timer.ArmAt(start + 31ms);                 // armed again after a cancel
    sim::SleepUntil(start + 40ms);
    ASSERT_EQ(Fires().size(), 3u);
    EXPECT_EQ(Fires()[2], start + 31ms);

    // Armed for a time already past: runs at once, at the current time.
    const Time late = Now();
    timer.ArmAt(start);
    sim::SleepFor(1ms);
    ASSERT_EQ(Fires().size(), 4u);
    EXPECT_EQ(Fires()[3], late);
}

TEST(Timer, ReArmedFromItsOwnCallbackKeepsItsPeriod) {
    std::mutex m;
    std::vector<Time> at;
    sim::Timer* self = nullptr;
    sim::Timer timer([&] {
        std::lock_guard<std::mutex> lock(m);
        at.push_back(Now());
        if (at.size() < 5) self->ArmAfter(3ms);
    });
    self = &timer;
    const Time start = Now();
    timer.ArmAfter(3ms);
    sim::SleepFor(100ms);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(at.size(), 5u);
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], start + (i + 1) * 3ms) << i;
}

TEST(Timer, DestroyedWhileArmedNeverRuns) {
    std::atomic<int> ran{0};
    auto timer = std::make_unique<sim::Timer>([&] { ++ran; });
    timer->ArmAfter(1ms);
    timer.reset();
    sim::SleepFor(5ms);
    EXPECT_EQ(ran.load(), 0);

    // Destroyed by its own callback: no wait for itself, no second run.
    std::unique_ptr<sim::Timer> owned;
    owned = std::make_unique<sim::Timer>([&] {
        ++ran;
        owned.reset();
    });
    owned->ArmAfter(1ms);
    sim::SleepFor(5ms);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(owned, nullptr);
}

// Whether the thread is asleep in the kernel (state S), from /proc.
bool ThreadSleeps(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(Timer, DestructionWaitsForACallbackThatIsRunning) {
    std::atomic<bool> inside{false}, release{false}, left{false};
    auto timer = std::make_unique<sim::Timer>([&] {
        inside = true;
        SpinUntil([&] { return release.load(); });
        left = true;
    });
    timer->ArmAfter(1ms);
    {
        // The callback runs (and spins) once time reaches it; this thread is outside meanwhile.
        SimClock::ExternalBlock outside("waiting for the callback to start");
        ASSERT_TRUE(SpinUntil([&] { return inside.load(); }));
    }
    // A plain thread, outside the simulation, lets the callback go once this one sleeps in the
    // destructor.
    const long self = static_cast<long>(::syscall(SYS_gettid));
    std::thread releaser([&] {
        SpinUntil([&] { return ThreadSleeps(self); });
        release = true;
    });
    timer.reset();
    EXPECT_TRUE(left.load()) << "the destructor returned while its callback was still running";
    release = true;
    releaser.join();
}

// --- Clock conditions ---------------------------------------------------------------------------

TEST(ClockConditionTest, TimeOutsAreInSimulatedTime) {
    std::mutex m;
    sim::ClockCondition cond;
    std::unique_lock<std::mutex> lock(m);
    const Time start = Now();
    EXPECT_FALSE(cond.WaitFor(lock, 7ms, [] { return false; }));
    EXPECT_EQ(Now(), start + 7ms);
    // A deadline already passed: the predicate decides at once, and time does not move.
    EXPECT_FALSE(cond.WaitUntil(lock, start, [] { return false; }));
    EXPECT_TRUE(cond.WaitUntil(lock, start, [] { return true; }));
    EXPECT_EQ(Now(), start + 7ms);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(ClockConditionTest, NotifyOneWakesOneWaiterNotifyAllEvery) {
    std::mutex m;
    sim::ClockCondition cond;
    int tokens = 0, checks = 0;
    std::vector<Time> tookAt;
    std::vector<sim::Thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back("waiter " + std::to_string(i), [&] {
            std::unique_lock<std::mutex> lock(m);
            cond.Wait(lock, [&] {
                ++checks;
                return tokens > 0;
            });
            --tokens;
            tookAt.push_back(Now());
        });
    }
    // Time moves only once every waiter is blocked in its wait.
    sim::SleepFor(1ms);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(checks, 3);
        tokens = 1;
        cond.NotifyOne();
    }
    const Time one = Now();
    sim::SleepFor(1ms);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(checks, 4) << "one waiter looked again";
        ASSERT_EQ(tookAt.size(), 1u);
        EXPECT_EQ(tookAt[0], one);
        tokens = 2;
        cond.NotifyAll();
    }
    const Time all = Now();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(checks, 6);
    ASSERT_EQ(tookAt.size(), 3u);
    EXPECT_EQ(tookAt[1], all);
    EXPECT_EQ(tookAt[2], all);
    EXPECT_EQ(Now(), all);
}

// --- Threads --------------------------------------------------------------------------------------

TEST(SimThreadTest, StartsBeforeTimeCanMoveAndJoinsInSimulatedTime) {
    const Time start = Now();
    Time began{};
    sim::Thread worker("worker", [&] {
        began = Now();
        sim::SleepFor(30ms);
    });
    // Had the worker not been counted before it started, this sleep could end before it runs.
    sim::SleepFor(5ms);
    EXPECT_FALSE(worker.Finished());
    worker.join();
    EXPECT_EQ(began, start);
    EXPECT_EQ(Now(), start + 30ms);
    EXPECT_TRUE(worker.Finished());
    EXPECT_FALSE(worker.joinable());

    // The destructor joins.
    std::atomic<bool> done{false};
    {
        sim::Thread scoped("scoped", [&] {
            sim::SleepFor(10ms);
            done = true;
        });
    }
    EXPECT_TRUE(done.load());
    EXPECT_EQ(Now(), start + 40ms);

    // Assigning over a running thread joins it first.
    std::atomic<bool> firstDone{false};
    sim::Thread slot("first", [&] {
        sim::SleepFor(5ms);
        firstDone = true;
    });
    slot = sim::Thread("second", [&] { sim::SleepFor(7ms); });
    EXPECT_TRUE(firstDone.load());
    EXPECT_EQ(Now(), start + 45ms);
    slot.join();
    EXPECT_EQ(Now(), start + 47ms);
}

TEST(SimThreadTest, JoinResumesAtTheTimeTheThreadFinished) {
    // Another thread's wake-up is due soon after: the joiner must not let time reach it while it
    // waits for the finished thread to exit.
    for (int round = 0; round < 300; ++round) {
        const Time start = Now();
        sim::Thread finisher("finisher", [] { sim::SleepFor(1ms); });
        sim::Thread later("later", [] { sim::SleepFor(1ms + 1ns); });
        finisher.join();
        ASSERT_EQ(Now(), start + 1ms) << "round " << round;
        later.join();
        ASSERT_EQ(Now(), start + 1ms + 1ns) << "round " << round;
    }
}

TEST(SimThreadTest, ANameReadWhileTheThreadRenamesItselfIsOneOfItsNames) {
    // A host handle's description reads another thread's name, which that thread may change
    // meanwhile. Names longer than the string's inline buffer, so that a read without the
    // clock's lock could see a freed one (the sanitizers catch that even when it reads right).
    const std::string names[2] = {std::string(40, 'a'), std::string(40, 'b')};
    sim::SimThread* self = Clock().Self();
    Clock().SetThreadName(names[0]);
    int strange = 0;
    sim::Thread reader("name reader", [&] {
        for (int i = 0; i < 20000; ++i) {
            const std::string name = self->Name();
            if (name != names[0] && name != names[1]) ++strange;
        }
    });
    for (int i = 0; i < 20000; ++i) Clock().SetThreadName(names[(i + 1) % 2]);
    reader.join();
    EXPECT_EQ(strange, 0);
    Clock().SetThreadName("main");
}

TEST(ExternalBlockTest, ABlockOutsideTheSimulationLetsTimeMove) {
    Clock().SetThreadName("pipe reader");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Time start = Now();
    std::string report;
    sim::Thread writer("pipe writer", [&] {
        sim::SleepFor(50ms);
        report = Clock().Report();
        const char c = 'x';
        EXPECT_EQ(::write(fds[1], &c, 1), 1);
    });
    char c = 0;
    {
        SimClock::ExternalBlock outside("reading the test pipe");
        EXPECT_EQ(::read(fds[0], &c, 1), 1);
    }
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(Now(), start + 50ms);
    writer.join();
    EXPECT_TRUE(Contains(report, "pipe reader: blocked outside the simulation (reading the test pipe)")) << report;
    EXPECT_TRUE(Contains(report, "pipe writer: runnable")) << report;
    ::close(fds[0]);
    ::close(fds[1]);
}

// --- Modelled cost of work ------------------------------------------------------------------------

TEST(Charge, DebtDelaysTheThreadsResumptionWhileTimeGoesOnForOthers) {
    const Time start = Now();
    Clock().Charge(3ms);
    EXPECT_EQ(Now(), start) << "charging takes no time by itself";
    sim::SleepFor(1ms);
    EXPECT_EQ(Now(), start + 3ms) << "the sleep ends when the work would have";

    const Time absorbed = Now();
    Clock().Charge(1ms);
    sim::SleepFor(5ms);
    EXPECT_EQ(Now(), absorbed + 5ms) << "a debt shorter than the wait adds nothing";

    const Time accumulated = Now();
    Clock().Charge(1ms);
    Clock().Charge(2ms);
    sim::SleepFor(1ns);
    EXPECT_EQ(Now(), accumulated + 3ms);

    // Woken while still busy: it resumes at the end of its work; the other thread goes on.
    const Time t = Now();
    std::mutex m;
    sim::ClockCondition cond;
    bool flag = false;
    Time otherWoke{};
    sim::Thread other("other", [&] {
        sim::SleepUntil(t + 1ms);
        {
            std::lock_guard<std::mutex> lock(m);
            flag = true;
            cond.NotifyAll();
        }
        sim::SleepUntil(t + 2ms);
        otherWoke = Now();
    });
    Clock().Charge(4ms);
    {
        std::unique_lock<std::mutex> lock(m);
        cond.Wait(lock, [&] { return flag; });
    }
    EXPECT_EQ(Now(), t + 4ms);
    other.join();
    EXPECT_EQ(otherWoke, t + 2ms);
}

// --- Reports of a simulation that cannot go on --------------------------------------------------

TEST(StallReports, DeadlockNamesEveryThreadAndWhatItWaitsOn) {
    Clock().SetThreadName("deadlocked main");
    std::mutex m;
    sim::ClockCondition cond;
    bool released = false;
    // The handler (on the scheduler thread) records the report and lets both threads go.
    StallRecorder recorder([&] {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cond.NotifyAll();
    });
    sim::Thread second("second waiter", [&] {
        std::unique_lock<std::mutex> lock(m);
        cond.Wait(lock, [&] { return released; }, "the second waiter's flag");
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cond.Wait(lock, [&] { return released; }, "the main thread's flag");
    }
    second.join();
    const auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& r = reports[0];
    EXPECT_TRUE(Contains(r, "deadlock: every simulation thread is blocked and nothing is scheduled")) << r;
    EXPECT_TRUE(Contains(r, "deadlocked main: waits in the main thread's flag on 0x")) << r;
    EXPECT_TRUE(Contains(r, "second waiter: waits in the second waiter's flag on 0x")) << r;
    EXPECT_TRUE(Contains(r, "with no time-out")) << r;
    EXPECT_TRUE(Contains(r, "(0 runnable)")) << r;
}

TEST(StallReports, WatchdogNamesTheThreadsThatHoldTheTime) {
    Clock().SetThreadName("spinning main");
    StallRecorder recorder;
    std::atomic<bool> fired{false};
    sim::Timer timer([&] { fired = true; });
    const Time start = Now();
    sim::Thread bystander("sleeping bystander", [] { sim::SleepFor(1s); });
    ASSERT_TRUE(SpinUntil([] { return Contains(Clock().Report(), "sleeping bystander: waits in sleep"); }));
    timer.ArmAfter(1ms);
    Clock().SetWatchdog(300ms);
    // This thread never waits on the clock: time cannot move, and the watchdog says who holds it.
    ASSERT_TRUE(SpinUntil([&] { return recorder.Reported(); }));
    EXPECT_FALSE(fired.load());
    EXPECT_EQ(Now(), start);
    Clock().SetWatchdog(60s);
    sim::SleepFor(2ms);
    EXPECT_TRUE(fired.load()) << "time moves again once the thread waits";
    bystander.join();
    const auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& r = reports[0];
    EXPECT_TRUE(Contains(r, "time has not moved for 0.300000000 s of wall time while these threads hold it")) << r;
    EXPECT_TRUE(Contains(r, "spinning main: runnable (holds the time)")) << r;
    EXPECT_TRUE(Contains(r, "sleeping bystander: waits in sleep, until")) << r;
    EXPECT_TRUE(Contains(r, "(1 runnable)")) << r;
}

TEST(StallReports, SimulatedTimePastItsLimitIsReportedOnceAndGoesOn) {
    StallRecorder recorder;
    const Time start = Now();
    Clock().SetTimeLimit(start.time_since_epoch() + 2s);
    sim::SleepFor(1s);
    EXPECT_FALSE(recorder.Reported());
    sim::SleepFor(4s);
    EXPECT_EQ(Now(), start + 5s);
    sim::SleepFor(4s);
    // Put back what the test environment asked for.
    const char* limit = std::getenv("TEVO_SIM_TIME_LIMIT_SECONDS");
    Clock().SetTimeLimit(limit != nullptr ? std::chrono::seconds(std::atoll(limit)) : 0s);
    const auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(Contains(reports[0], "simulated time passed its limit")) << reports[0];
}

// --- Real and free modes --------------------------------------------------------------------------

// Leaves the clock in virtual mode at real speed whatever the test did.
class ModeTest : public ::testing::Test {
protected:
    void TearDown() override {
        Clock().SetSpeed(1.0);
        Clock().SetMode(sim::ClockMode::Virtual);
    }
};

TEST_F(ModeTest, RealModeFollowsTheWallClockLoosely) {
    Clock().SetMode(sim::ClockMode::Real);
    EXPECT_EQ(Clock().Mode(), sim::ClockMode::Real);
    Time start = Now();
    auto wall = WallClock::now();
    sim::SleepFor(100ms);
    EXPECT_EQ(Now(), start + 100ms) << "woken at its deadline";
    // Not long before the wall clock got there: the clock's time, last moved a little before the
    // sleep began, may trail the wall clock by a moment of scheduling. The upper bound only says
    // it did not hang.
    EXPECT_GE(WallClock::now() - wall, 50ms);
    EXPECT_LT(WallClock::now() - wall, 30s);

    // Ten times faster: 500 ms of simulated time in about 50 ms.
    Clock().SetSpeed(10.0);
    EXPECT_EQ(Clock().Speed(), 10.0);
    start = Now();
    wall = WallClock::now();
    sim::SleepFor(500ms);
    EXPECT_EQ(Now(), start + 500ms);
    EXPECT_GE(WallClock::now() - wall, 25ms);
    EXPECT_LT(WallClock::now() - wall, 30s);

    // Time never runs ahead of a thread that is running.
    const Time held = Now();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(SchedulerRunsAnEventNow());
    EXPECT_EQ(Now(), held);

    // Back in virtual mode the time goes on from where it is, and jumps.
    Clock().SetSpeed(1.0);
    Clock().SetMode(sim::ClockMode::Virtual);
    EXPECT_GE(Now(), held);
    wall = WallClock::now();
    start = Now();
    sim::SleepFor(100s);
    EXPECT_EQ(Now(), start + 100s);
    EXPECT_LT(WallClock::now() - wall, 30s);
}

// An event stands still in time while it runs, also on the real clock when a thread comes back
// from outside the simulation meanwhile with the wall clock ahead: the event may yet schedule the
// next at a time it computed, as a UART does the end of its next frame.
TEST_F(ModeTest, RealModeTimeStandsStillWhileAnEventRuns) {
    Clock().SetMode(sim::ClockMode::Real);
    std::atomic<bool> inside{false}, release{false}, done{false};
    std::atomic<long long> atStart{0}, atEnd{0};
    sim::Timer later([] {});
    later.ArmAfter(10s);  // so that following the wall clock is not held back by the next event
    sim::Timer event([&] {
        atStart = Now().time_since_epoch().count();
        inside = true;
        SpinUntil([&] { return release.load(); });
        atEnd = Now().time_since_epoch().count();
        done = true;
    });
    event.ArmAfter(1ms);
    {
        SimClock::ExternalBlock outside("waiting for the event to start");
        ASSERT_TRUE(SpinUntil([&] { return inside.load(); }));
        // The wall clock gets ahead of the event's time (the event holds it) before this thread
        // comes back into the simulation.
        const auto wall = WallClock::now();
        SpinUntil([&] { return WallClock::now() - wall >= 5ms; });
    }
    release = true;
    {
        SimClock::ExternalBlock outside("waiting for the event to end");
        ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
    }
    EXPECT_EQ(atEnd.load(), atStart.load()) << "time moved by " << (atEnd.load() - atStart.load())
                                            << " ns while the event ran";
}

TEST_F(ModeTest, FreeModeRunsEventsWhenTheWallClockReachesThemWhateverTheThreadsDo) {
    Clock().SetMode(sim::ClockMode::Free);
    std::atomic<bool> fired{false};
    std::atomic<long long> firedAt{0};
    sim::Timer timer([&] {
        firedAt = Now().time_since_epoch().count();
        fired = true;
    });
    const Time start = Now();
    const auto wall = WallClock::now();
    timer.ArmAt(start + 50ms);
    // This thread never waits: in virtual or real mode the timer could not run meanwhile.
    ASSERT_TRUE(SpinUntil([&] { return fired.load(); }));
    EXPECT_GE(WallClock::now() - wall, 45ms);
    EXPECT_GE(firedAt.load(), (start + 50ms).time_since_epoch().count()) << "the event sees its own time or later";
    EXPECT_GE(Now(), start + 50ms) << "time moved while this thread ran";

    // A sleep ends when the wall clock gets there.
    const Time before = Now();
    const auto wallBefore = WallClock::now();
    sim::SleepFor(30ms);
    EXPECT_GE(Now(), before + 30ms);
    EXPECT_GE(WallClock::now() - wallBefore, 25ms);
}

}  // namespace
