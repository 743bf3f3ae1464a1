// Recursive critical sections: a std::recursive_mutex placed inside the record, so sanitizers see
// an ordinary mutex and initialising one never allocates.
#include <mutex>
#include <new>

#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"

// The mutex is built inside the record's opaque bytes, so it must fit there in both size and
// alignment.
static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

static std::recursive_mutex* MutexOf(LPCRITICAL_SECTION cs) {
    // launder yields a pointer to the mutex that placement new created in these bytes.
    return std::launder(reinterpret_cast<std::recursive_mutex*>(cs->opaque));
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs != nullptr) new (cs->opaque) std::recursive_mutex;
}

// Nobody may hold or wait for the section at this point, as the mutex is destroyed in place.
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs != nullptr) MutexOf(cs)->~recursive_mutex();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    host::TerminationPoint();
    if (cs != nullptr) MutexOf(cs)->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs != nullptr) MutexOf(cs)->unlock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    host::TerminationPoint();
    // A thread that already owns the section succeeds again and owes one more Leave.
    return cs != nullptr && MutexOf(cs)->try_lock() ? TRUE : FALSE;
}
