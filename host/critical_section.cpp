// Critical sections: a recursive clock mutex of the simulation placed inside the record, so that a
// thread waiting for one counts as blocked on the simulation's clock, sanitizers see a mutex, and
// initialising one never allocates.
#include <new>

#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"
#include "sim/clock_mutex.h"

static_assert(sizeof(sim::ClockMutex) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(sim::ClockMutex) <= alignof(CRITICAL_SECTION));

static sim::ClockMutex* MutexOf(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<sim::ClockMutex*>(cs->opaque));
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs != nullptr) new (cs->opaque) sim::ClockMutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs != nullptr) MutexOf(cs)->~ClockMutex();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    host::TerminationPoint();
    if (cs == nullptr) return;
    MutexOf(cs)->lock();
    // A thread terminated while it waited never owns the section: it stops for good here instead.
    if (host::TerminationRequested()) {
        MutexOf(cs)->unlock();
        host::TerminationPoint();
    }
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs != nullptr) MutexOf(cs)->unlock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    host::TerminationPoint();
    return cs != nullptr && MutexOf(cs)->try_lock() ? TRUE : FALSE;
}
