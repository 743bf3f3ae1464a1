// Stand-ins for the port manager's two entry points that the hardware layer calls, recording what
// they receive. ProcessPortInterrupts fetches the pending causes the way the real handler does,
// through the port object, so the re-entry of the interrupt lock is exercised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/port_manager/port_device.h"

namespace fake_pm {

struct SignalRecord {
    PortDevice* port;
    DWORD events;
};

// Clears the records and the hook.
void Reset();
std::vector<SignalRecord> Signals();
// EV_* masks signalled so far, ORed.
DWORD SignalledEvents();
// Calls of ProcessPortInterrupts and the causes each one fetched.
std::vector<DWORD> ProcessedCauses();
std::size_t ProcessCalls();
// Runs inside ProcessPortInterrupts (after the causes were fetched); lets a test block the call.
void SetProcessHook(std::function<void()> hook);

}  // namespace fake_pm
