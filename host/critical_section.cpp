// Critical sections: a recursive clock mutex of the simulation placed inside the record, so that a
// thread waiting for one counts as blocked on the simulation's clock, sanitizers see a mutex, and
// initialising one never allocates. The last word of the record marks a section that
// InitializeCriticalSection set up and DeleteCriticalSection has not yet torn down: a delete,
// enter, try-enter or leave of a section without the mark is a fault of the caller (a lock deleted
// twice, or one that was never initialised). It is reported on stderr and the process is aborted,
// so a test that does it fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"
#include "sim/clock_mutex.h"

namespace {

constexpr std::uint64_t kInitialisedMark = 0x43534C4956454E54ull;  // "TNEVILSC"
constexpr std::size_t kMarkOffset = sizeof(CRITICAL_SECTION::opaque) - sizeof(std::uint64_t);

static_assert(sizeof(sim::ClockMutex) <= kMarkOffset);
static_assert(alignof(sim::ClockMutex) <= alignof(CRITICAL_SECTION));

sim::ClockMutex* MutexOf(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<sim::ClockMutex*>(cs->opaque));
}

std::uint64_t MarkOf(LPCRITICAL_SECTION cs) {
    std::uint64_t mark = 0;
    std::memcpy(&mark, cs->opaque + kMarkOffset, sizeof(mark));
    return mark;
}

void SetMark(LPCRITICAL_SECTION cs, std::uint64_t mark) { std::memcpy(cs->opaque + kMarkOffset, &mark, sizeof(mark)); }

// A section used without being initialised (or after its delete) is reported and ends the process.
void RequireInitialised(LPCRITICAL_SECTION cs, const char* operation) {
    if (MarkOf(cs) == kInitialisedMark) return;
    std::fprintf(stderr, "host: %s of a critical section that is not initialised (%p)\n", operation,
                 static_cast<void*>(cs));
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs == nullptr) return;
    new (cs->opaque) sim::ClockMutex;
    SetMark(cs, kInitialisedMark);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs == nullptr) return;
    RequireInitialised(cs, "DeleteCriticalSection");
    SetMark(cs, 0);
    MutexOf(cs)->~ClockMutex();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    host::TerminationPoint();
    if (cs == nullptr) return;
    RequireInitialised(cs, "EnterCriticalSection");
    MutexOf(cs)->lock();
    // A thread terminated while it waited never owns the section: it stops for good here instead.
    if (host::TerminationRequested()) {
        MutexOf(cs)->unlock();
        host::TerminationPoint();
    }
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs == nullptr) return;
    RequireInitialised(cs, "LeaveCriticalSection");
    MutexOf(cs)->unlock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    host::TerminationPoint();
    if (cs == nullptr) return FALSE;
    RequireInitialised(cs, "TryEnterCriticalSection");
    return MutexOf(cs)->try_lock() ? TRUE : FALSE;
}
