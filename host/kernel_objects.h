// Host-side views of kernel objects for tests and tools.
#pragma once

#include <cstddef>
#include <optional>

#include "driver/platform/types.h"

namespace host {

// Threads currently blocked in a wait on the object behind the handle (events and threads).
std::size_t WaitingThreadCount(HANDLE object);
// The signal state of an event; nothing for a handle that is not an event.
std::optional<bool> EventIsSignalled(HANDLE event);
// Terminated threads parked for good (see threads.cpp).
std::size_t ParkedThreadCount();
bool ThreadIsParked(HANDLE thread);
// A running thread suspended by SuspendThread stops at its next kernel-service entry; true once
// it is held there.
bool ThreadIsHeldSuspended(HANDLE thread);
// Kernel-service entry point check, for host services other than the kernel's own.
void TerminationPoint();
// True when the calling thread has been terminated and will stop at its next kernel service.
bool TerminationRequested();
// GetTickCount reads `origin` now and counts on from it (tests start just before the wrap).
void SetTickCountOrigin(DWORD origin);
// Tests: called on the waiting thread at the entry of every WaitForSingleObject, before the wait
// begins (null: none). Lets a test make something happen in the instant between a caller's last
// check and its wait.
using WaitEntryHook = void (*)(HANDLE object, DWORD milliseconds);
void SetWaitEntryHook(WaitEntryHook hook);

}  // namespace host
