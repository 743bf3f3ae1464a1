// The simulation's clock: one per process, shared by every model and by the host's time services
// (tick count, sleeps, wait time-outs). Simulated time is a count of nanoseconds that never goes
// back; models schedule timed events on it (sim_timer.h), which run one after another on the
// clock's own scheduler thread, never on a thread of the driver.
//
// The threads that take part — every thread the host starts, every test or tool thread started
// through sim::Thread, and any other thread from its first contact with the host or the clock —
// are counted: a thread is runnable, or blocked in a clock wait (a host wait, Sleep, a contended
// critical section, a condition of the simulation), or blocked outside (ExternalBlock: a pty read,
// sigwait). A wait ends, for the clock, when its waker satisfies it, not when its thread resumes,
// so time never passes a wake-up.
//
// Modes:
//   Virtual  time jumps to the next event as soon as every thread is blocked: a run takes as long as
//            its computing takes. Every thread blocked with nothing scheduled is a deadlock, and
//            time that stands still for the watchdog's while although something is scheduled names
//            the threads that hold it; both are reported (stall handler) instead of hanging.
//   Real     time follows the wall clock (times the speed factor), event by event, but never runs
//            ahead of a runnable thread: when the host is late the line waits instead of
//            overrunning. A lag beyond kForgivenLag is forgiven (counted) instead of raced through.
//   Free     plain wall-clock time: events run when the wall clock reaches them, whatever the
//            threads are doing, so host latency reaches the FIFOs.
//
// In Virtual mode a thread that blocks waits awake (yielding the processor) for up to 20 us before it
// sleeps, since its wake-up usually follows at once; TEVO_CLOCK_SPIN_US sets that time.
//
// Lock order: any lock of a caller (a model's, the host's kernel lock) → the clock's own lock. The
// scheduler runs events without the clock's lock held.
//
// Every way a thread stops or starts running passes through this class: BeginWait/Park (every
// clock wait), Wake/FlushWakes (every wake-up), ExternalBlock, Prepare/Attach/Retire (a thread's
// life). A scheduler that runs one simulation thread at a time — handing a single turn to a
// thread chosen by a seeded generator at each of those points, so that an interleaving replays
// from its seed and a hand-off is a context switch rather than a futex wake-up — can be built
// behind these calls without touching the host or the models.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sim/mutex.h"

namespace sim {

enum class ClockMode { Virtual, Real, Free };

const char* ToString(ClockMode mode);
// "virtual", "real" or "free"; nothing for anything else.
std::optional<ClockMode> ParseClockMode(std::string_view text);

// What a blocked thread waits on, for reports.
struct WaitInfo {
    const char* what = "wait";     // static text naming the wait
    const void* object = nullptr;  // the object waited on, if any
    std::uintptr_t handle = 0;     // its platform handle, if it has one
};

class SimThread;
struct TimerCore;

class SimClock {
public:
    // A chrono clock, so that durations and time points of simulated time keep their own type.
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<SimClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now();

    // A lag of real mode beyond this is forgiven rather than caught up.
    static constexpr duration kForgivenLag = std::chrono::milliseconds(100);

    // The process's clock, created (in Virtual mode, or the mode TEVO_CLOCK names) on first use and
    // never destroyed.
    static SimClock& Instance();

    time_point Now() const;
    ClockMode Mode() const;
    // Switching keeps the time: it goes on from where it is.
    void SetMode(ClockMode mode);
    // Real mode: simulated seconds per wall second (> 0).
    void SetSpeed(double factor);
    double Speed() const;

    // ---- Events ----
    // One-shot calls on the scheduler thread, at the given time or now. What they capture must
    // outlive them; models use Timer instead.
    void At(time_point when, std::function<void()> call);
    void Post(std::function<void()> call);
    bool OnSchedulerThread() const;

    // ---- Threads ----
    // The calling thread's record, registered (runnable) on first use; null on the scheduler
    // thread.
    SimThread* Self();
    // The same record, shared (for holders that outlive the thread's waits).
    std::shared_ptr<SimThread> SelfShared();
    // Registers a thread before it is started, so that time cannot pass before it runs; the new
    // thread calls Attach first thing. Abandon undoes Prepare when the thread could not start.
    std::shared_ptr<SimThread> Prepare(std::string name);
    void Attach(std::shared_ptr<SimThread> thread);
    void Abandon(const std::shared_ptr<SimThread>& thread);
    // The calling thread leaves the simulation for good (it exits or is parked forever).
    void Retire();
    void SetThreadName(std::string name);

    // ---- Clock waits ----
    // The protocol: with the lock that orders the wait with its wakers held, BeginWait marks the
    // calling thread blocked; the caller registers itself where the wakers look, releases its
    // lock and parks; a waker (holding that lock) calls Wake, which counts the thread runnable at
    // once. A deadline, when given, wakes the thread with a time-out. Every waiter re-checks what
    // it waits for after Park, so a stray wake-up is harmless.
    std::uint64_t BeginWait(SimThread& self, const WaitInfo& info, std::optional<time_point> deadline);
    // Returns true when the deadline ended the wait.
    bool Park(SimThread& self, std::uint64_t seq);
    // Ends the thread's wait `seq` (0: whatever wait it is in). False when it was not blocked there.
    // The thread counts as runnable at once, so time cannot pass the wake-up; the signal that
    // resumes it is handed over by FlushWakes, which the waking service calls once it has let
    // go of its locks.
    bool Wake(SimThread& thread, std::uint64_t seq = 0);
    // Resumes the threads the calling thread has woken.
    static void FlushWakes();
    // The same, except on a thread that defers its wake-ups: those hand them over only when they
    // next block (park, block outside, exit). A driver thread defers, so that it is neither
    // preempted nor contended by the threads it wakes while it is still at work; it always blocks
    // again soon, and a thread parks holding no plain mutex, so the delay cannot deadlock. The
    // scheduler defers too.
    static void FlushWakesUnlessDeferred();
    static void DeferWakesOnThisThread();

    // Marks the calling thread blocked outside the clock while it lasts.
    class ExternalBlock {
    public:
        explicit ExternalBlock(const char* what);
        ~ExternalBlock();
        ExternalBlock(const ExternalBlock&) = delete;
        ExternalBlock& operator=(const ExternalBlock&) = delete;

    private:
        SimThread* self_;
    };

    // ---- Modelled cost of work ----
    // Adds to the calling thread's debt (e.g. a bus access), in Virtual mode: the thread's next
    // clock wait that blocks pays it, as simulated time during which the thread counts as busy
    // (time moves on; the thread resumes no earlier than its work would have ended).
    void Charge(duration cost);

    // ---- Supervision ----
    // Called with a report when the simulation cannot go on (deadlock, stalled time, time limit).
    // The default prints the report to stderr and aborts. The handler runs on the scheduler thread.
    void SetStallHandler(std::function<void(const std::string& report)> handler);
    // Wall time for which Virtual/Real time may stand still while threads hold it and something is
    // scheduled. Default 10 s (60 s under sanitizers), or TEVO_CLOCK_WATCHDOG_SECONDS.
    void SetWatchdog(std::chrono::milliseconds wall);
    // Virtual time beyond which a run counts as a runaway (nothing but periodic models alive).
    // Zero (the default, or TEVO_SIM_TIME_LIMIT_SECONDS) sets no limit.
    void SetTimeLimit(duration limit);
    // Every registered thread and what it is doing.
    std::string Report() const;
    // Names what a wait is on in reports (e.g. an event's name for its handle); returns "" for
    // what it does not know. Called without the clock's lock.
    using WaitDescriber = std::function<std::string(const WaitInfo&)>;
    void SetWaitDescriber(WaitDescriber describe);

    struct Stats {
        std::uint64_t eventsRun = 0;
        std::uint64_t advances = 0;       // times Virtual/Real time jumped to an event
        std::uint64_t wakes = 0;          // threads woken (each one a hand-off to another thread)
        std::uint64_t schedulerWakes = 0; // times the scheduler was woken to go on
        std::uint64_t parks = 0;          // clock waits that blocked
        std::uint64_t parksAsleep = 0;    // ... and had to sleep (not woken while waiting awake)
        std::uint64_t lagsForgiven = 0;   // Real mode
        duration lagForgiven{0};
        std::uint64_t threads = 0;        // registered now
        std::uint64_t runnable = 0;
    };
    Stats GetStats() const;

private:
    friend class SimThread;
    friend struct TimerCore;
    friend class Timer;

    enum class ThreadState { Runnable, Blocked, External, Gone };

    // A scheduled thing: a timer's arming, a one-shot call, or a waiting thread's deadline.
    struct Entry {
        std::int64_t at = 0;
        std::uint64_t order = 0;  // equal times run in the order they were scheduled
        std::shared_ptr<TimerCore> timer;
        std::uint64_t armSeq = 0;
        std::function<void()> call;
        std::shared_ptr<SimThread> thread;
        std::uint64_t waitSeq = 0;
        bool release = false;  // a held-back wake-up of a busy thread, not its deadline
    };
    struct EntryLater {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };
    // The clock's lock as callers take it: what the scheduler must hear is told on release.
    class TEVO_SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(SimClock& clock) TEVO_ACQUIRE(mutex_);
        ~Guard() TEVO_RELEASE();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        SimClock& clock_;
    };

    SimClock();
    // Timer's side.
    void ArmTimer(const std::shared_ptr<TimerCore>& timer, std::int64_t at);
    void CancelTimer(TimerCore& timer);
    bool TimerArmed(const TimerCore& timer, std::int64_t* at) const;
    // Disarms for good and waits for a callback that is running (unless called from it).
    void ReleaseTimer(TimerCore& timer);

    std::int64_t NowNs() const;
    // The wall clock mapped to simulated time (Real and Free modes).
    std::int64_t WallNs() const;
    void Push(Entry entry) TEVO_REQUIRES(mutex_);
    void EnsureSchedulerLocked() TEVO_REQUIRES(mutex_);
    void SchedulerLoop() TEVO_EXCLUDES(mutex_);
    // Runs (or drops, when stale) the earliest entry if it is due; false when none is. Lets go of
    // the lock while the event runs.
    bool RunDueLocked() TEVO_REQUIRES(mutex_);
    void DropStaleLocked() TEVO_REQUIRES(mutex_);
    bool StaleLocked(const Entry& entry) const TEVO_REQUIRES(mutex_);
    void AdvanceLocked(std::int64_t to) TEVO_REQUIRES(mutex_);
    void FollowWallLocked() TEVO_REQUIRES(mutex_);
    void RebaseWallLocked(std::int64_t simNow) TEVO_REQUIRES(mutex_);
    // Sleeps on schedulerCv_ through `lock`, which holds mutex_.
    void IdleLocked(UniqueLock& lock, std::optional<std::int64_t> wallDeadline) TEVO_REQUIRES(mutex_);
    void MarkRunnableLocked(SimThread& thread) TEVO_REQUIRES(mutex_);
    // Wakes a blocked thread now, or at the end of its modelled work.
    void ReleaseLocked(SimThread& thread, bool timedOut) TEVO_REQUIRES(mutex_);
    void MarkNotRunnableLocked(SimThread& thread, ThreadState state) TEVO_REQUIRES(mutex_);
    void RemoveLocked(SimThread& thread) TEVO_REQUIRES(mutex_);
    std::shared_ptr<SimThread> RegisterLocked(std::string name) TEVO_REQUIRES(mutex_);
    // Reports to the stall handler, which runs without the lock.
    void Stall(const std::string& headline) TEVO_REQUIRES(mutex_);
    struct ReportSnapshot {
        struct Line {
            std::string text;
            bool blocked = false;
            WaitInfo wait;
            std::string suffix;
        };
        std::string head;
        std::vector<Line> lines;
    };
    ReportSnapshot SnapshotLocked() const TEVO_REQUIRES(mutex_);
    static std::string Format(const ReportSnapshot& snapshot, const WaitDescriber& describe);

    // One clock per process: its lock is static, so that the records it keeps for threads and
    // timers can name it. Constant-initialised and never torn down (as the clock), it serves
    // threads until the process is gone.
    static inline constinit Mutex mutex_;
    static_assert(std::is_trivially_destructible_v<Mutex>);
    std::condition_variable schedulerCv_;   // waits on mutex_
    std::condition_variable callbackDone_;  // waits on mutex_
    bool schedulerWaiting_ TEVO_GUARDED_BY(mutex_) = false;
    bool schedulerSleepsUntimed_ TEVO_GUARDED_BY(mutex_) = false;
    bool stallReported_ TEVO_GUARDED_BY(mutex_) = false;

    // Written under the lock; atomic, so that Now and WallNs read them without it.
    std::atomic<std::int64_t> now_{0};
    std::atomic<int> mode_{static_cast<int>(ClockMode::Virtual)};
    // Real and Free: simulated = simOrigin_ + (wall - wallOrigin_) * speed_.
    std::atomic<double> speed_{1.0};
    std::atomic<std::int64_t> simOrigin_{0};
    std::atomic<std::int64_t> wallOrigin_{0};
    // Free: the time of the event that is running (events see their own time).
    std::atomic<std::int64_t> callbackNow_{0};

    std::vector<Entry> queue_ TEVO_GUARDED_BY(mutex_);  // a heap ordered by EntryLater
    // The timer whose callback the scheduler is running, and its re-arming from that callback.
    const TimerCore* firing_ TEVO_GUARDED_BY(mutex_) = nullptr;
    // The scheduler is running due events and handing out the wake-ups they made: like a
    // runnable thread, it holds the time (Real mode follows the wall clock only without it).
    bool runningEvents_ TEVO_GUARDED_BY(mutex_) = false;
    std::uint64_t rearmSeq_ TEVO_GUARDED_BY(mutex_) = 0;
    std::int64_t rearmAt_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint64_t nextOrder_ TEVO_GUARDED_BY(mutex_) = 1;
    std::uint64_t nextSeq_ TEVO_GUARDED_BY(mutex_) = 1;
    std::uint64_t nextThreadId_ TEVO_GUARDED_BY(mutex_) = 1;
    bool schedulerStarted_ TEVO_GUARDED_BY(mutex_) = false;

    std::vector<std::shared_ptr<SimThread>> threads_ TEVO_GUARDED_BY(mutex_);
    std::size_t runnable_ TEVO_GUARDED_BY(mutex_) = 0;
    std::atomic<std::uint64_t> parks_{0};
    std::atomic<std::uint64_t> parksAsleep_{0};
    std::atomic<std::size_t> runnableMirror_{0};  // runnable_, for the scheduler to watch unlocked
    std::size_t external_ TEVO_GUARDED_BY(mutex_) = 0;

    std::function<void(const std::string&)> stallHandler_ TEVO_GUARDED_BY(mutex_);
    WaitDescriber describer_ TEVO_GUARDED_BY(mutex_);
    std::int64_t watchdogNs_ TEVO_GUARDED_BY(mutex_) = 0;
    std::int64_t timeLimitNs_ TEVO_GUARDED_BY(mutex_) = 0;
    std::int64_t lastMoveWall_ TEVO_GUARDED_BY(mutex_) = 0;  // wall time when time was last seen to move
    std::uint64_t advancesSeen_ TEVO_GUARDED_BY(mutex_) = 0;
    Stats stats_ TEVO_GUARDED_BY(mutex_);
};

// The shared state of one Timer (sim_timer.h).
struct TimerCore {
    std::function<void()> fire;  // set before the timer is armed
    std::uint64_t armSeq TEVO_GUARDED_BY(SimClock::mutex_) = 0;  // 0: not armed
    std::int64_t at TEVO_GUARDED_BY(SimClock::mutex_) = 0;
    bool dead TEVO_GUARDED_BY(SimClock::mutex_) = false;
    bool running TEVO_GUARDED_BY(SimClock::mutex_) = false;
};

// One thread taking part in the simulation. Owned by the clock; a thread reaches its own with
// SimClock::Self().
class SimThread {
public:
    std::uint64_t Id() const { return id_; }
    // A copy: the thread may rename itself meanwhile.
    std::string Name() const;

private:
    friend class SimClock;
    using State = SimClock::ThreadState;

    // Set before the record is shared.
    std::uint64_t id_ = 0;
    std::weak_ptr<SimThread> self_;
    // The clock reaches the rest with its lock held.
    std::string name_ TEVO_GUARDED_BY(SimClock::mutex_);
    State state_ TEVO_GUARDED_BY(SimClock::mutex_) = State::Runnable;
    WaitInfo wait_ TEVO_GUARDED_BY(SimClock::mutex_);
    const char* externalWhat_ TEVO_GUARDED_BY(SimClock::mutex_) = nullptr;
    bool hasDeadline_ TEVO_GUARDED_BY(SimClock::mutex_) = false;
    std::int64_t deadline_ TEVO_GUARDED_BY(SimClock::mutex_) = 0;
    std::uint64_t waitSeq_ TEVO_GUARDED_BY(SimClock::mutex_) = 0;
    bool woken_ TEVO_GUARDED_BY(SimClock::mutex_) = false;
    // A thread that blocks with modelled work still to pay is busy until busyUntil_: a wake-up
    // before then is held back (wakePending_) until the clock gets there.
    std::int64_t busyUntil_ TEVO_GUARDED_BY(SimClock::mutex_) = 0;
    bool wakePending_ TEVO_GUARDED_BY(SimClock::mutex_) = false;
    bool pendingTimedOut_ TEVO_GUARDED_BY(SimClock::mutex_) = false;
    // The thread parks on its own word and lock, so that waking it never contends with the
    // clock's: parkWord_ holds 2 * seq (+1 for a time-out) of the wait a wake-up was handed to.
    std::atomic<std::uint64_t> parkWord_{0};
    Mutex parkMutex_;
    std::condition_variable parked_;  // waits on parkMutex_
    bool parkSleeping_ TEVO_GUARDED_BY(parkMutex_) = false;
    // Only the thread itself touches its debt.
    std::int64_t debt_ = 0;
};

}  // namespace sim
