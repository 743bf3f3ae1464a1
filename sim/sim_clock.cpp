#include "sim/sim_clock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sim {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::int64_t kDefaultWatchdogNs = 60'000'000'000;
#else
constexpr std::int64_t kDefaultWatchdogNs = 10'000'000'000;
#endif

// Free mode: an event this late starts afresh from the wall clock instead of catching up.
constexpr std::int64_t kFreeCatchUpNs = 20'000'000;

// How long a parking thread waits awake for its wake-up before it sleeps (TEVO_CLOCK_SPIN_US).
const std::int64_t kParkSpinNs = [] {
    const char* text = std::getenv("TEVO_CLOCK_SPIN_US");
    return text != nullptr ? std::atoll(text) * 1000 : std::int64_t{20'000};
}();


std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wake-ups the calling thread has decided but not yet signalled.
struct PendingWake {
    std::shared_ptr<SimThread> thread;
    std::uint64_t seq;
    bool timedOut;
};
thread_local std::vector<PendingWake> t_pendingWakes;

// Set under the clock's lock when the scheduler must look again; acted on once it is released.
thread_local bool t_wakeScheduler = false;

thread_local bool t_deferWakes = false;

// The calling thread's record; its destructor takes the thread out when it exits.
struct ThreadSlot {
    std::shared_ptr<SimThread> thread;
    bool scheduler = false;
    ~ThreadSlot();
};
thread_local ThreadSlot t_slot;

// Set once the process's main thread has left: the process is ending.
std::atomic<bool> g_processEnding{false};

bool OnMainThread() { return static_cast<long>(::syscall(SYS_gettid)) == static_cast<long>(::getpid()); }

ThreadSlot::~ThreadSlot() {
    // The main thread's thread-locals go only at exit: threads still blocked end with the process,
    // which is no deadlock (a driver's thread may wait for good by design).
    if (OnMainThread()) g_processEnding.store(true);
    if (thread) SimClock::Instance().Retire();
}

std::string Seconds(std::int64_t ns) {
    char text[48];
    std::snprintf(text, sizeof(text), "%" PRId64 ".%09" PRId64 " s", ns / 1'000'000'000, ns % 1'000'000'000);
    return text;
}

std::int64_t EnvSeconds(const char* name, std::int64_t fallbackNs) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallbackNs;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || !std::isfinite(seconds) || seconds < 0) return fallbackNs;
    return static_cast<std::int64_t>(seconds * 1e9);
}

void DefaultStall(const std::string& report) {
    std::fprintf(stderr, "%s", report.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

const char* ToString(ClockMode mode) {
    switch (mode) {
        case ClockMode::Virtual: return "virtual";
        case ClockMode::Real: return "real";
        case ClockMode::Free: return "free";
    }
    return "?";
}

std::optional<ClockMode> ParseClockMode(std::string_view text) {
    if (text == "virtual") return ClockMode::Virtual;
    if (text == "real") return ClockMode::Real;
    if (text == "free") return ClockMode::Free;
    return std::nullopt;
}

SimClock::time_point SimClock::now() { return Instance().Now(); }

SimClock::Guard::Guard(SimClock& clock) : clock_(clock) { mutex_.lock(); }

SimClock::Guard::~Guard() {
    mutex_.unlock();
    // Told after the lock is released, so that the scheduler does not wake into it.
    if (t_wakeScheduler && !t_slot.scheduler) {
        t_wakeScheduler = false;
        clock_.schedulerCv_.notify_one();
    }
}

SimClock& SimClock::Instance() {
    // Never destroyed: threads and events may still use it while the process exits.
    static SimClock* clock = new SimClock;
    return *clock;
}

SimClock::SimClock() {
    stallHandler_ = DefaultStall;
    watchdogNs_ = EnvSeconds("TEVO_CLOCK_WATCHDOG_SECONDS", kDefaultWatchdogNs);
    timeLimitNs_ = EnvSeconds("TEVO_SIM_TIME_LIMIT_SECONDS", 0);
    if (const char* mode = std::getenv("TEVO_CLOCK")) {
        if (auto parsed = ParseClockMode(mode)) mode_.store(static_cast<int>(*parsed));
    }
    wallOrigin_.store(SteadyNs());
    lastMoveWall_ = SteadyNs();
    // A forked child inherits no threads: its scheduler starts afresh on first use. Not analysed:
    // the child has this one thread, and the lock may have been copied held by a thread it lacks.
    pthread_atfork(nullptr, nullptr,
                   []() TEVO_NO_THREAD_SAFETY_ANALYSIS { Instance().schedulerStarted_ = false; });
}

// ---------------------------------------------------------------------------------------------
// Time

ClockMode SimClock::Mode() const { return static_cast<ClockMode>(mode_.load(std::memory_order_relaxed)); }

std::int64_t SimClock::WallNs() const {
    const double elapsed = static_cast<double>(SteadyNs() - wallOrigin_.load(std::memory_order_relaxed));
    return simOrigin_.load(std::memory_order_relaxed) +
           static_cast<std::int64_t>(elapsed * speed_.load(std::memory_order_relaxed));
}

std::int64_t SimClock::NowNs() const {
    if (Mode() != ClockMode::Free) return now_.load(std::memory_order_acquire);
    if (t_slot.scheduler) return callbackNow_.load(std::memory_order_relaxed);
    return std::max(now_.load(std::memory_order_acquire), WallNs());
}

SimClock::time_point SimClock::Now() const { return time_point(duration(NowNs())); }

void SimClock::RebaseWallLocked(std::int64_t simNow) {
    simOrigin_.store(simNow, std::memory_order_relaxed);
    wallOrigin_.store(SteadyNs(), std::memory_order_relaxed);
}

void SimClock::SetMode(ClockMode mode) {
    Guard lock(*this);
    const std::int64_t current = NowNs();
    now_.store(current, std::memory_order_release);
    RebaseWallLocked(current);
    mode_.store(static_cast<int>(mode));
    lastMoveWall_ = SteadyNs();
    schedulerCv_.notify_all();
}

void SimClock::SetSpeed(double factor) {
    if (!(factor > 0) || !std::isfinite(factor)) return;
    Guard lock(*this);
    RebaseWallLocked(NowNs());
    speed_.store(factor);
    schedulerCv_.notify_all();
}

double SimClock::Speed() const { return speed_.load(); }

void SimClock::AdvanceLocked(std::int64_t to) {
    if (to <= now_.load(std::memory_order_relaxed)) return;
    now_.store(to, std::memory_order_release);
    ++stats_.advances;  // the watchdog notices the move when it next looks
}

void SimClock::FollowWallLocked() {
    // Real mode with every thread blocked: time may catch up with the wall clock, but not beyond the
    // next event, nor while one runs (it may yet schedule the next at a time it worked out).
    if (runningEvents_) return;
    std::int64_t target = WallNs();
    if (!queue_.empty()) target = std::min(target, queue_.front().at);
    AdvanceLocked(target);
}

// ---------------------------------------------------------------------------------------------
// Scheduled entries

void SimClock::Push(Entry entry) {
    entry.order = nextOrder_++;
    const bool earliest = queue_.empty() || EntryLater{}(queue_.front(), entry);
    const std::int64_t at = entry.at;
    queue_.push_back(std::move(entry));
    std::push_heap(queue_.begin(), queue_.end(), EntryLater{});
    stallReported_ = false;
    EnsureSchedulerLocked();
    if (!schedulerWaiting_) return;
    // A scheduler that sleeps with nothing scheduled must hear of the first thing, if only to
    // watch over it; otherwise, in Virtual mode, it cares about an earlier event only while every
    // thread is blocked or when it is due.
    if (!schedulerSleepsUntimed_) {
        if (!earliest) return;
        if (Mode() == ClockMode::Virtual && runnable_ != 0 && at > now_.load(std::memory_order_relaxed)) return;
    }
    ++stats_.schedulerWakes;
    t_wakeScheduler = true;
}

void SimClock::At(time_point when, std::function<void()> call) {
    Self();
    Entry entry;
    entry.at = when.time_since_epoch().count();
    entry.call = std::move(call);
    Guard lock(*this);
    Push(std::move(entry));
}

void SimClock::Post(std::function<void()> call) { At(Now(), std::move(call)); }

bool SimClock::OnSchedulerThread() const { return t_slot.scheduler; }

void SimClock::ArmTimer(const std::shared_ptr<TimerCore>& timer, std::int64_t at) {
    Self();  // a thread that schedules takes part in the simulation
    Guard lock(*this);
    if (timer->dead) return;
    if (timer.get() == firing_) {
        // Re-armed from its own callback (a transmitter's next frame): the scheduler decides
        // after the callback whether to queue it or to run it straight away.
        timer->armSeq = rearmSeq_ = nextSeq_++;
        timer->at = rearmAt_ = at;
        return;
    }
    Entry entry;
    entry.at = at;
    entry.timer = timer;
    entry.armSeq = timer->armSeq = nextSeq_++;
    timer->at = at;
    Push(std::move(entry));
}

void SimClock::CancelTimer(TimerCore& timer) {
    Guard lock(*this);
    timer.armSeq = 0;  // the queued entry becomes stale
}

bool SimClock::TimerArmed(const TimerCore& timer, std::int64_t* at) const {
    MutexLock lock(mutex_);
    if (timer.armSeq == 0) return false;
    if (at != nullptr) *at = timer.at;
    return true;
}

void SimClock::ReleaseTimer(TimerCore& timer) {
    UniqueLock lock(mutex_);
    timer.dead = true;
    timer.armSeq = 0;
    if (t_slot.scheduler) return;  // released from its own callback, or from another one
    callbackDone_.wait(lock.Native(), [&]() TEVO_REQUIRES(mutex_) { return !timer.running; });
}

bool SimClock::StaleLocked(const Entry& entry) const {
    if (entry.timer) return entry.timer->dead || entry.timer->armSeq != entry.armSeq;
    if (entry.thread) {
        const SimThread& t = *entry.thread;
        if (t.state_ != SimThread::State::Blocked || t.waitSeq_ != entry.waitSeq) return true;
        return entry.release ? !t.wakePending_ : !t.hasDeadline_;
    }
    return false;
}

void SimClock::DropStaleLocked() {
    while (!queue_.empty() && StaleLocked(queue_.front())) {
        std::pop_heap(queue_.begin(), queue_.end(), EntryLater{});
        queue_.pop_back();
    }
}

bool SimClock::RunDueLocked() {
    DropStaleLocked();
    if (queue_.empty()) return false;
    const ClockMode mode = Mode();
    const std::int64_t wall = mode == ClockMode::Free ? WallNs() : 0;
    const std::int64_t due = mode == ClockMode::Free ? wall : now_.load(std::memory_order_relaxed);
    if (queue_.front().at > due) return false;
    std::pop_heap(queue_.begin(), queue_.end(), EntryLater{});
    Entry entry = std::move(queue_.back());
    queue_.pop_back();
    runningEvents_ = true;

    if (entry.thread) {
        SimThread& t = *entry.thread;
        ReleaseLocked(t, entry.release ? t.pendingTimedOut_ : true);
        return true;
    }
    if (mode == ClockMode::Free) {
        const std::int64_t at = std::max(entry.at, wall - kFreeCatchUpNs);
        callbackNow_.store(at, std::memory_order_relaxed);
        if (at > now_.load(std::memory_order_relaxed)) now_.store(at, std::memory_order_release);
    }
    ++stats_.eventsRun;
    if (entry.timer) {
        TimerCore& timer = *entry.timer;
        timer.armSeq = 0;
        timer.running = true;
        firing_ = &timer;
        for (;;) {
            rearmSeq_ = 0;
            // The caller's lock holder still counts the lock as held; it is taken again before
            // this returns.
            mutex_.unlock();
            timer.fire();
            mutex_.lock();
            if (rearmSeq_ == 0 || timer.dead || timer.armSeq != rearmSeq_) break;
            // Re-armed from its callback. In virtual time, with every thread blocked and no
            // earlier event, it would be the very next event: run it now without queueing it.
            DropStaleLocked();
            const bool next = Mode() == ClockMode::Virtual && runnable_ == 0 && t_pendingWakes.empty() &&
                              (queue_.empty() || queue_.front().at > rearmAt_) &&
                              (timeLimitNs_ == 0 || rearmAt_ <= timeLimitNs_);
            if (!next) {
                Entry again;
                again.at = rearmAt_;
                again.timer = entry.timer;
                again.armSeq = rearmSeq_;
                Push(std::move(again));
                break;
            }
            AdvanceLocked(rearmAt_);
            timer.armSeq = 0;
            ++stats_.eventsRun;
        }
        firing_ = nullptr;
        timer.running = false;
        callbackDone_.notify_all();
        return true;
    }
    mutex_.unlock();
    entry.call();
    entry.call = nullptr;  // what it captured goes before the lock is taken again
    mutex_.lock();
    return true;
}

void SimClock::EnsureSchedulerLocked() {
    if (schedulerStarted_) return;
    schedulerStarted_ = true;
    schedulerWaiting_ = false;
    std::thread([this] { SchedulerLoop(); }).detach();
}

void SimClock::IdleLocked(UniqueLock& lock, std::optional<std::int64_t> wallDeadline) {
    schedulerWaiting_ = true;
    schedulerSleepsUntimed_ = !wallDeadline;
    if (wallDeadline) {
        const auto wait = std::chrono::nanoseconds(std::max<std::int64_t>(0, *wallDeadline - SteadyNs()));
        schedulerCv_.wait_for(lock.Native(), wait);
    } else {
        schedulerCv_.wait(lock.Native());
    }
    schedulerWaiting_ = false;
    schedulerSleepsUntimed_ = false;
}

void SimClock::SchedulerLoop() {
    t_slot.scheduler = true;
    pthread_setname_np(pthread_self(), "sim-scheduler");
    UniqueLock lock(mutex_);
    lastMoveWall_ = SteadyNs();
    for (;;) {
        t_wakeScheduler = false;  // the scheduler is awake
        if (!t_pendingWakes.empty()) {
            // What the last event or deadline woke, told without the lock.
            lock.unlock();
            FlushWakes();
            lock.lock();
            continue;
        }
        if (RunDueLocked()) continue;
        runningEvents_ = false;  // its wake-ups are handed out and nothing more is due
        const ClockMode mode = Mode();
        const bool pending = !queue_.empty();
        const std::int64_t next = pending ? queue_.front().at : 0;

        if (mode == ClockMode::Free) {
            const double speed = speed_.load(std::memory_order_relaxed);
            if (!pending) {
                IdleLocked(lock, std::nullopt);
            } else {
                IdleLocked(lock, SteadyNs() + static_cast<std::int64_t>(static_cast<double>(next - WallNs()) / speed));
            }
            continue;
        }

        if (runnable_ == 0) {
            if (mode == ClockMode::Virtual) {
                if (pending) {
                    AdvanceLocked(next);
                    if (timeLimitNs_ > 0 && next > timeLimitNs_) {
                        timeLimitNs_ = 0;  // reported once
                        Stall("simulated time passed its limit (a run that never ends?)");
                    }
                    continue;
                }
                if (external_ == 0 && !threads_.empty() && !stallReported_) {
                    Stall("deadlock: every simulation thread is blocked and nothing is scheduled");
                    continue;
                }
                IdleLocked(lock, std::nullopt);
                continue;
            }
            // Real mode.
            FollowWallLocked();
            if (pending) {
                const std::int64_t wall = WallNs();
                if (next <= wall) {
                    if (wall - next > kForgivenLag.count()) {
                        ++stats_.lagsForgiven;
                        stats_.lagForgiven += duration(wall - next);
                        RebaseWallLocked(next);
                    }
                    AdvanceLocked(next);
                    continue;
                }
                const double speed = speed_.load(std::memory_order_relaxed);
                IdleLocked(lock, SteadyNs() + static_cast<std::int64_t>(static_cast<double>(next - wall) / speed));
            } else {
                IdleLocked(lock, std::nullopt);
            }
            continue;
        }

        // Threads hold the time. They usually let go within microseconds: wait awake for that
        // first (yielding), rather than sleep and be woken from an idle processor.
        if (pending && !stallReported_ && mode == ClockMode::Virtual) {
            lock.unlock();
            const std::int64_t spinUntil = SteadyNs() + kParkSpinNs;
            while (runnableMirror_.load(std::memory_order_acquire) != 0 && SteadyNs() < spinUntil) sched_yield();
            lock.lock();
            if (runnable_ == 0) continue;
            // An event that came due meanwhile was scheduled while this thread was not waiting,
            // so nobody told it: run it now rather than after the sleep.
            DropStaleLocked();
            if (!queue_.empty() && queue_.front().at <= now_.load(std::memory_order_relaxed)) continue;
        }
        // Something scheduled that cannot happen for too long is a stall.
        if (pending && watchdogNs_ > 0 && !stallReported_) {
            if (stats_.advances != advancesSeen_) {
                advancesSeen_ = stats_.advances;
                lastMoveWall_ = SteadyNs();
            }
            const std::int64_t deadline = lastMoveWall_ + watchdogNs_;
            if (SteadyNs() >= deadline) {
                Stall("time has not moved for " + Seconds(watchdogNs_) +
                                " of wall time while these threads hold it (a wait outside the host?)");
                continue;
            }
            IdleLocked(lock, deadline);
        } else {
            IdleLocked(lock, std::nullopt);
        }
    }
}

void SimClock::Stall(const std::string& headline) {
    stallReported_ = true;
    if (g_processEnding.load()) return;
    const ReportSnapshot snapshot = SnapshotLocked();
    auto handler = stallHandler_;
    auto describe = describer_;
    mutex_.unlock();  // taken again before this returns: the caller's lock holder counts it held
    // Described without the clock's lock: the describer may look the objects up in their owners.
    handler("tevo simulation: " + headline + "\n" + Format(snapshot, describe));
    mutex_.lock();
    lastMoveWall_ = SteadyNs();
}

void SimClock::SetStallHandler(std::function<void(const std::string&)> handler) {
    Guard lock(*this);
    stallHandler_ = handler ? std::move(handler) : DefaultStall;
}

void SimClock::SetWatchdog(std::chrono::milliseconds wall) {
    Guard lock(*this);
    watchdogNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    schedulerCv_.notify_all();
}

void SimClock::SetTimeLimit(duration limit) {
    Guard lock(*this);
    timeLimitNs_ = limit.count();
}

// ---------------------------------------------------------------------------------------------
// Threads

void SimClock::MarkRunnableLocked(SimThread& thread) {
    if (thread.state_ == SimThread::State::External) --external_;
    if (thread.state_ != SimThread::State::Runnable) runnableMirror_.store(++runnable_, std::memory_order_release);
    thread.state_ = SimThread::State::Runnable;
    stallReported_ = false;
}

void SimClock::MarkNotRunnableLocked(SimThread& thread, SimThread::State state) {
    if (thread.state_ == SimThread::State::Runnable) runnableMirror_.store(--runnable_, std::memory_order_release);
    if (thread.state_ == SimThread::State::External) --external_;
    thread.state_ = state;
    if (state == SimThread::State::External) ++external_;
    if (runnable_ == 0 && schedulerWaiting_) {
        ++stats_.schedulerWakes;
        t_wakeScheduler = true;
    }
}

std::shared_ptr<SimThread> SimClock::RegisterLocked(std::string name) {
    // A thread that joins while every other one is blocked starts from the wall clock's time.
    if (Mode() == ClockMode::Real && runnable_ == 0) FollowWallLocked();
    auto thread = std::make_shared<SimThread>();
    thread->self_ = thread;
    thread->id_ = nextThreadId_++;
    thread->name_ = std::move(name);
    thread->state_ = SimThread::State::Runnable;
    runnableMirror_.store(++runnable_, std::memory_order_release);
    threads_.push_back(thread);
    stallReported_ = false;
    EnsureSchedulerLocked();
    return thread;
}

void SimClock::RemoveLocked(SimThread& thread) {
    MarkNotRunnableLocked(thread, SimThread::State::Gone);
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [&](const std::shared_ptr<SimThread>& t) { return t.get() == &thread; }),
                   threads_.end());
}

SimThread* SimClock::Self() {
    if (t_slot.thread) return t_slot.thread.get();
    if (t_slot.scheduler) return nullptr;
    const long tid = static_cast<long>(::syscall(SYS_gettid));
    std::string name = OnMainThread() ? "main" : "thread " + std::to_string(tid);
    Guard lock(*this);
    t_slot.thread = RegisterLocked(std::move(name));
    return t_slot.thread.get();
}

std::shared_ptr<SimThread> SimClock::SelfShared() {
    Self();
    return t_slot.thread;
}

std::shared_ptr<SimThread> SimClock::Prepare(std::string name) {
    Guard lock(*this);
    return RegisterLocked(std::move(name));
}

void SimClock::Attach(std::shared_ptr<SimThread> thread) {
    // The system's name of the thread too (15 characters), for debuggers and profilers.
    pthread_setname_np(pthread_self(), thread->Name().substr(0, 15).c_str());
    t_slot.thread = std::move(thread);
}

void SimClock::Abandon(const std::shared_ptr<SimThread>& thread) {
    Guard lock(*this);
    RemoveLocked(*thread);
}

void SimClock::Retire() {
    FlushWakes();
    std::shared_ptr<SimThread> self = std::move(t_slot.thread);
    if (!self) return;
    Guard lock(*this);
    RemoveLocked(*self);
}

void SimClock::SetThreadName(std::string name) {
    SimThread* self = Self();
    if (self == nullptr) return;
    Guard lock(*this);
    self->name_ = std::move(name);
}

std::string SimThread::Name() const {
    MutexLock lock(SimClock::mutex_);
    return name_;
}

// ---------------------------------------------------------------------------------------------
// Waits

void SimClock::ReleaseLocked(SimThread& t, bool timedOut) {
    t.hasDeadline_ = false;
    const std::int64_t now = now_.load(std::memory_order_relaxed);
    if (t.busyUntil_ > now && Mode() == ClockMode::Virtual) {
        // Still busy with its modelled work: it resumes when that is done.
        const bool queued = t.wakePending_;
        t.wakePending_ = true;
        t.pendingTimedOut_ = timedOut && (!queued || t.pendingTimedOut_);
        if (!queued) {
            Entry entry;
            entry.at = t.busyUntil_;
            entry.thread = t.self_.lock();
            entry.waitSeq = t.waitSeq_;
            entry.release = true;
            if (entry.thread) Push(std::move(entry));
        }
        return;
    }
    t.wakePending_ = false;
    t.woken_ = true;
    MarkRunnableLocked(t);
    ++stats_.wakes;
    if (auto thread = t.self_.lock()) t_pendingWakes.push_back(PendingWake{std::move(thread), t.waitSeq_, timedOut});
}

void SimClock::FlushWakesUnlessDeferred() {
    if (!t_deferWakes && !t_slot.scheduler) FlushWakes();
}

void SimClock::DeferWakesOnThisThread() { t_deferWakes = true; }

void SimClock::FlushWakes() {
    if (t_pendingWakes.empty()) return;
    // Signalled in the order decided; each entry keeps its thread alive until signalled.
    std::vector<PendingWake> wakes;
    wakes.swap(t_pendingWakes);
    for (PendingWake& wake : wakes) {
        SimThread& t = *wake.thread;
        bool sleeping;
        {
            MutexLock lock(t.parkMutex_);
            t.parkWord_.store(2 * wake.seq + (wake.timedOut ? 1 : 0), std::memory_order_release);
            sleeping = t.parkSleeping_;
        }
        // After unlocking, so that the thread does not wake into a lock still held.
        if (sleeping) t.parked_.notify_one();
    }
    wakes.clear();
    if (t_pendingWakes.empty()) t_pendingWakes.swap(wakes);  // keeps the buffer
}

std::uint64_t SimClock::BeginWait(SimThread& self, const WaitInfo& info, std::optional<time_point> deadline) {
    Guard lock(*this);
    const std::uint64_t seq = nextSeq_++;
    self.waitSeq_ = seq;
    self.wait_ = info;
    self.woken_ = false;
    self.wakePending_ = false;
    if (self.debt_ > 0) {
        self.busyUntil_ = std::max(self.busyUntil_, now_.load(std::memory_order_relaxed)) + self.debt_;
        self.debt_ = 0;
    }
    self.hasDeadline_ = deadline.has_value();
    if (deadline) {
        self.deadline_ = deadline->time_since_epoch().count();
        Entry entry;
        entry.at = self.deadline_;
        entry.thread = self.self_.lock();
        entry.waitSeq = seq;
        if (entry.thread) Push(std::move(entry));
    }
    MarkNotRunnableLocked(self, SimThread::State::Blocked);
    return seq;
}

bool SimClock::Park(SimThread& self, std::uint64_t seq) {
    FlushWakes();  // never sleep on wake-ups still to hand out
    auto woken = [&] { return (self.parkWord_.load(std::memory_order_acquire) >> 1) == seq; };
    // In virtual time a wake-up often follows within microseconds (the other side of a hand-off
    // is short): waiting for it awake, yielding the processor meanwhile, saves putting the thread
    // to sleep and waking it again from an idle processor. In real time waits are long.
    if (Mode() == ClockMode::Virtual) {
        const std::int64_t spinUntil = SteadyNs() + kParkSpinNs;
        while (!woken() && SteadyNs() < spinUntil) sched_yield();
    }
    parks_.fetch_add(1, std::memory_order_relaxed);
    if (!woken()) {
        parksAsleep_.fetch_add(1, std::memory_order_relaxed);
        UniqueLock lock(self.parkMutex_);
        self.parkSleeping_ = true;
        self.parked_.wait(lock.Native(), woken);
        self.parkSleeping_ = false;
    }
    return (self.parkWord_.load(std::memory_order_acquire) & 1) != 0;
}

bool SimClock::Wake(SimThread& thread, std::uint64_t seq) {
    Guard lock(*this);
    if (thread.state_ != SimThread::State::Blocked || (seq != 0 && thread.waitSeq_ != seq)) return false;
    ReleaseLocked(thread, false);
    return true;
}

SimClock::ExternalBlock::ExternalBlock(const char* what) : self_(SimClock::Instance().Self()) {
    FlushWakes();
    if (self_ == nullptr) return;
    SimClock& clock = SimClock::Instance();
    Guard lock(clock);
    self_->externalWhat_ = what;
    clock.MarkNotRunnableLocked(*self_, SimThread::State::External);
}

SimClock::ExternalBlock::~ExternalBlock() {
    if (self_ == nullptr) return;
    SimClock& clock = SimClock::Instance();
    Guard lock(clock);
    if (clock.Mode() == ClockMode::Real && clock.runnable_ == 0) clock.FollowWallLocked();
    clock.MarkRunnableLocked(*self_);
}

void SimClock::Charge(duration cost) {
    SimThread* self = Self();
    if (self != nullptr && Mode() == ClockMode::Virtual) self->debt_ += cost.count();
}

// ---------------------------------------------------------------------------------------------
// Reports

SimClock::ReportSnapshot SimClock::SnapshotLocked() const {
    ReportSnapshot snapshot;
    snapshot.head = "  simulated time " + Seconds(now_.load()) + ", clock " + ToString(Mode()) + ", " +
                    std::to_string(threads_.size()) + " threads (" + std::to_string(runnable_) + " runnable)";
    std::size_t live = 0;
    for (const Entry& entry : queue_) {
        if (!StaleLocked(entry)) ++live;
    }
    snapshot.head += ", " + std::to_string(live) + " events scheduled\n";
    for (const auto& t : threads_) {
        ReportSnapshot::Line line;
        char head[64];
        std::snprintf(head, sizeof(head), "  [%" PRIu64 "] ", t->id_);
        line.text = head + t->name_ + ": ";
        switch (t->state_) {
            case SimThread::State::Runnable: line.text += "runnable (holds the time)"; break;
            case SimThread::State::External:
                line.text += std::string("blocked outside the simulation (") +
                             (t->externalWhat_ ? t->externalWhat_ : "?") + ")";
                break;
            case SimThread::State::Gone: line.text += "gone"; break;
            case SimThread::State::Blocked:
                line.text += std::string("waits in ") + t->wait_.what;
                line.wait = t->wait_;
                line.blocked = true;
                line.suffix = t->hasDeadline_ ? ", until " + Seconds(t->deadline_) : ", with no time-out";
                if (t->wakePending_) line.suffix += ", woken, busy until " + Seconds(t->busyUntil_);
                break;
        }
        snapshot.lines.push_back(std::move(line));
    }
    return snapshot;
}

std::string SimClock::Format(const ReportSnapshot& snapshot, const WaitDescriber& describe) {
    std::string out = snapshot.head;
    for (const ReportSnapshot::Line& line : snapshot.lines) {
        out += line.text;
        if (line.blocked) {
            std::string what = describe ? describe(line.wait) : std::string();
            if (what.empty()) {
                char detail[96] = "";
                if (line.wait.handle != 0) {
                    std::snprintf(detail, sizeof(detail), "handle 0x%" PRIxPTR, line.wait.handle);
                } else if (line.wait.object != nullptr) {
                    std::snprintf(detail, sizeof(detail), "%p", line.wait.object);
                }
                what = detail;
            }
            if (!what.empty()) out += " on " + what;
            out += line.suffix;
        }
        out += "\n";
    }
    return out;
}

std::string SimClock::Report() const {
    ReportSnapshot snapshot;
    WaitDescriber describe;
    {
        MutexLock lock(mutex_);
        snapshot = SnapshotLocked();
        describe = describer_;
    }
    return Format(snapshot, describe);
}

void SimClock::SetWaitDescriber(WaitDescriber describe) {
    MutexLock lock(mutex_);
    describer_ = std::move(describe);
}

SimClock::Stats SimClock::GetStats() const {
    MutexLock lock(mutex_);
    Stats stats = stats_;
    stats.parks = parks_.load();
    stats.parksAsleep = parksAsleep_.load();
    stats.threads = threads_.size();
    stats.runnable = runnable_;
    return stats;
}

}  // namespace sim
