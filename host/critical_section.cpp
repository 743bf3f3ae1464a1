// Recursive critical sections: a std::recursive_mutex placed inside the record, so sanitizers see
// an ordinary mutex and initialising one never allocates. The last word of the record marks a
// section that InitializeCriticalSection set up and DeleteCriticalSection has not yet torn down: a
// delete, enter, try-enter or leave of a section without the mark is a fault of the caller (a lock
// deleted twice, or one that was never initialised). It is reported on stderr and the process is
// aborted, so a test that does it fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "driver/platform/kernel.h"
#include "host/kernel_objects.h"

namespace {

constexpr std::uint64_t kInitialisedMark = 0x43534C4956454E54ull;  // "TNEVILSC"
constexpr std::size_t kMarkOffset = sizeof(CRITICAL_SECTION::opaque) - sizeof(std::uint64_t);

static_assert(sizeof(std::recursive_mutex) <= kMarkOffset);
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

std::recursive_mutex* MutexOf(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<std::recursive_mutex*>(cs->opaque));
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
    new (cs->opaque) std::recursive_mutex;
    SetMark(cs, kInitialisedMark);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs == nullptr) return;
    RequireInitialised(cs, "DeleteCriticalSection");
    SetMark(cs, 0);
    MutexOf(cs)->~recursive_mutex();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    host::TerminationPoint();
    if (cs == nullptr) return;
    RequireInitialised(cs, "EnterCriticalSection");
    MutexOf(cs)->lock();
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
