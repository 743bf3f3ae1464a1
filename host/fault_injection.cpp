/*
 * Counts the calls of each kind of host operation and decides which of them fail. A test arms
 * failures with FailNthCall or FailAllCalls; the host's functions then ask ShouldFail, which
 * counts the call and answers in one step. All of it lives in one process-wide state under a
 * single mutex. KernelIoControl calls with a non-zero code are counted twice, by kind and by code,
 * so either can be armed.
 */
#include "host/fault_injection.h"

#include <algorithm>
#include <map>
#include <vector>

#include "host/handle_table.h"
#include "sim/mutex.h"

namespace host {
namespace {

// Sizes the arrays indexed by kind, so Fault::Wait must stay the highest enumerator.
constexpr std::size_t kKinds = static_cast<std::size_t>(Fault::Wait) + 1;

struct Counter {
    unsigned long calls = 0;
    std::vector<unsigned long> failAt;  // call numbers that fail
    bool failAll = false;

    // Counts before comparing, so call numbers start at 1. A matched number is removed and fails
    // one call only.
    bool Count() {
        ++calls;
        if (failAll) return true;
        auto it = std::find(failAt.begin(), failAt.end(), calls);
        if (it == failAt.end()) return false;
        failAt.erase(it);
        return true;
    }
};

struct State {
    sim::Mutex mutex;
    Counter kinds[kKinds] TEVO_GUARDED_BY(mutex);
    std::map<std::uint32_t, Counter> ioControlCodes TEVO_GUARDED_BY(mutex);  // KernelIoControl per control code
    unsigned failures[kKinds] TEVO_GUARDED_BY(mutex) = {};
};

State& GetState() {
    static State* state = new State;
    return *state;
}

bool PerCode(Fault kind, std::uint32_t code) { return kind == Fault::KernelIoControl && code != 0; }

Counter& CounterFor(State& s, Fault kind, std::uint32_t code) TEVO_REQUIRES(s.mutex) {
    if (PerCode(kind, code)) return s.ioControlCodes[code];
    return s.kinds[static_cast<std::size_t>(kind)];
}

}  // namespace

void FailNthCall(Fault kind, unsigned n, std::uint32_t code) {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    Counter& c = CounterFor(s, kind, code);
    // Zero drops the pending numbers but leaves failAll as it is.
    if (n == 0) {
        c.failAt.clear();
        return;
    }
    // Counted from now: after 5 calls, n = 2 stores 7, and the second call from here fails.
    c.failAt.push_back(c.calls + n);
}

void FailAllCalls(Fault kind, bool fail, std::uint32_t code) {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    CounterFor(s, kind, code).failAll = fail;
}

bool ShouldFail(Fault kind, std::uint32_t code) {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    // Both counters see the call, so "any code" and "this code" injections work side by side.
    bool fail = s.kinds[static_cast<std::size_t>(kind)].Count();
    // Count() stands first so that || cannot skip it when the kind's counter has already failed
    // the call.
    if (PerCode(kind, code)) fail = s.ioControlCodes[code].Count() || fail;
    // One failed call adds one, even if both counters asked for it.
    if (fail) ++s.failures[static_cast<std::size_t>(kind)];
    return fail;
}

unsigned CallCount(Fault kind, std::uint32_t code) {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    return static_cast<unsigned>(CounterFor(s, kind, code).calls);
}

unsigned FailureCount(Fault kind) {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    return s.failures[static_cast<std::size_t>(kind)];
}

void ResetFaults() {
    State& s = GetState();
    sim::MutexLock lock(s.mutex);
    for (auto& c : s.kinds) c = Counter{};
    s.ioControlCodes.clear();
    std::fill(std::begin(s.failures), std::end(s.failures), 0u);
}

std::size_t LiveHandles() { return OpenHandleCount(); }

}  // namespace host
