// A stand-in driver module for the device manager's own tests: it records every entry-point call,
// can hold reads and comm-event waits until their handle is pre-closed, and flags any call that
// reaches a handle after COM_Close, or a COM_Close while a call of that handle is still inside.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "sim/clock_wait.h"

namespace probe {

struct Call {
    std::string entry;  // "COM_Open", "COM_IOControl", ...
    DWORD_PTR context = 0;
    DWORD code = 0;  // COM_IOControl
    DWORD inputLength = 0;
    DWORD outputLength = 0;
    bool bytesReturnedGiven = false;
    std::vector<BYTE> input;
    DWORD access = 0;  // COM_Open
    std::u16string activePath;  // COM_Init
};

struct OpenRecord {
    DWORD_PTR device = 0;
    DWORD access = 0;
    int inside = 0;
    int preCloses = 0;
    bool preClosed = false;
    bool closed = false;
};

struct DeviceRecord {
    std::u16string activePath;
    bool deinitialised = false;
};

struct State {
    std::mutex mutex;
    // Its waits are the simulation's, as a real driver's waits are the kernel's.
    sim::ClockCondition changed;
    std::vector<Call> calls;
    std::vector<std::string> violations;
    std::vector<std::unique_ptr<OpenRecord>> opens;
    std::vector<std::unique_ptr<DeviceRecord>> devices;
    // COM_Read, COM_Write and WAIT_ON_MASK wait for a pre-close that comes after they entered, as
    // the driver's calls do (a read clears its abort flag on entry).
    bool holdCalls = false;
    // Besides, each such call enters only after the handle was pre-closed once: the caller was
    // preempted between the device manager's bookkeeping and the driver.
    bool lateEntry = false;
    int blocked = 0;         // calls waiting now
    DWORD reachedPowerState = 0xFFFFFFFF;

    std::vector<Call> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<std::string> Violations() {
        std::lock_guard lock(mutex);
        return violations;
    }
    // Waits in simulated time.
    template <typename Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.WaitFor(lock, timeout, pred, "a change of the probe's state");
    }
};

using StateFn = State* (*)();

}  // namespace probe

extern "C" probe::State* ProbeState();
