/*
 * Implements a driver's stream entry points with no device behind them: calls are logged in one
 * State shared by the devices and handles the module serves. The contexts returned by COM_Init and
 * COM_Open are the addresses of records that State owns and keeps after close, so a late call can
 * still be judged. Reads, writes and mask waits run through Enter, HoldUntilPreClosed and Leave,
 * while COM_PreClose or IOCTL_PSL_NOTIFY raises the handle's pre-close count and wakes them. The
 * mutex is not recursive, so the helpers must be called without holding it.
 */
#include "tests/devmgr/probe_driver.h"

#include <cstring>

namespace {

// A call record for an entry point that passes only a context.
probe::Call EntryCall(const char* entry, DWORD_PTR context) {
    probe::Call call;
    call.entry = entry;
    call.context = context;
    return call;
}

// The state is built on first use and never deleted, so a pointer obtained through ProbeState
// outlives the deactivation of the ports.
probe::State& S() {
    static auto* state = new probe::State;
    return *state;
}

probe::OpenRecord* Open(DWORD_PTR context) { return reinterpret_cast<probe::OpenRecord*>(context); }

// Records the call and checks that the handle is still live; returns the record.
probe::OpenRecord* Enter(const char* entry, DWORD_PTR context, probe::Call call = {}) {
    auto* open = Open(context);
    std::lock_guard lock(S().mutex);
    call.entry = entry;
    call.context = context;
    S().calls.push_back(call);
    if (open->closed) S().violations.push_back(std::string(entry) + " on a closed handle");
    // The count rises even for a call that was just flagged, because Leave will lower it again
    // regardless.
    ++open->inside;
    S().changed.NotifyAll();
    return open;
}

void Leave(probe::OpenRecord* open) {
    std::lock_guard lock(S().mutex);
    --open->inside;
    S().changed.NotifyAll();
}

// Returns at once unless holdCalls is set. Otherwise it blocks until the pre-close count passes
// the value seen here: on a fresh handle seen is 0 and the first pre-close frees the call, but
// with lateEntry seen is at least 1, so a further pre-close is needed.
void HoldUntilPreClosed(probe::OpenRecord* open) {
    std::unique_lock lock(S().mutex);
    if (!S().holdCalls) return;
    if (S().lateEntry) S().changed.Wait(lock, [open] { return open->preCloses > 0; }, "the probe's first pre-close");
    // A count is compared because the preClosed flag stays true after the first pre-close and
    // could not show a second one.
    const int seen = open->preCloses;
    ++S().blocked;
    S().changed.NotifyAll();
    S().changed.Wait(lock, [open, seen] { return open->preCloses > seen; }, "a pre-close of a held call");
    --S().blocked;
    S().changed.NotifyAll();
}

}  // namespace

extern "C" {

probe::State* ProbeState() { return &S(); }

BOOL DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

DWORD_PTR COM_Init(LPCWSTR activeKeyPath, LPVOID) {
    std::lock_guard lock(S().mutex);
    probe::Call call;
    call.entry = "COM_Init";
    call.activePath = activeKeyPath;
    auto device = std::make_unique<probe::DeviceRecord>();
    device->activePath = activeKeyPath;
    // The address must be taken before the record is moved into devices; moving the unique_ptr
    // leaves the record itself in place.
    call.context = reinterpret_cast<DWORD_PTR>(device.get());
    S().calls.push_back(call);
    S().devices.push_back(std::move(device));
    return S().calls.back().context;
}

BOOL COM_PreDeinit(DWORD_PTR device) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back(EntryCall("COM_PreDeinit", device));
    return TRUE;
}

BOOL COM_Deinit(DWORD_PTR device) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back(EntryCall("COM_Deinit", device));
    // Handles of other devices are skipped, since two ports can share this module and be torn down
    // one after the other.
    for (const auto& open : S().opens)
        if (open->device == device && !open->closed) S().violations.push_back("COM_Deinit with a handle still open");
    reinterpret_cast<probe::DeviceRecord*>(device)->deinitialised = true;
    return TRUE;
}

DWORD_PTR COM_Open(DWORD_PTR device, DWORD access, DWORD) {
    std::lock_guard lock(S().mutex);
    auto open = std::make_unique<probe::OpenRecord>();
    open->device = device;
    open->access = access;
    probe::Call call;
    call.entry = "COM_Open";
    call.context = reinterpret_cast<DWORD_PTR>(open.get());
    call.access = access;
    S().calls.push_back(call);
    S().opens.push_back(std::move(open));
    return call.context;
}

BOOL COM_PreClose(DWORD_PTR context) {
    auto* open = Open(context);
    std::lock_guard lock(S().mutex);
    S().calls.push_back(EntryCall("COM_PreClose", context));
    if (open->closed) S().violations.push_back("COM_PreClose on a closed handle");
    open->preClosed = true;
    ++open->preCloses;
    S().changed.NotifyAll();
    return TRUE;
}

BOOL COM_Close(DWORD_PTR context) {
    auto* open = Open(context);
    std::lock_guard lock(S().mutex);
    S().calls.push_back(EntryCall("COM_Close", context));
    if (open->closed) S().violations.push_back("COM_Close twice");
    if (open->inside != 0) S().violations.push_back("COM_Close while a call of the handle is inside");
    // The record is marked, not freed, which is what lets Enter recognise a call that arrives
    // afterwards.
    open->closed = true;
    S().changed.NotifyAll();
    return TRUE;
}

DWORD COM_Read(DWORD_PTR context, LPVOID, DWORD count) {
    probe::Call call;
    call.outputLength = count;
    auto* open = Enter("COM_Read", context, call);
    // Holding between Enter and Leave keeps inside above zero, so a COM_Close that does not wait
    // is reported.
    HoldUntilPreClosed(open);
    Leave(open);
    return 0;
}

DWORD COM_Write(DWORD_PTR context, LPCVOID, DWORD count) {
    probe::Call call;
    call.inputLength = count;
    auto* open = Enter("COM_Write", context, call);
    HoldUntilPreClosed(open);
    Leave(open);
    return count;
}

DWORD COM_Seek(DWORD_PTR, LONG, DWORD) { return 0xFFFFFFFF; }

BOOL COM_IOControl(DWORD_PTR context, DWORD code, PBYTE input, DWORD inputLength, PBYTE output, DWORD outputLength,
                   PDWORD bytesReturned) {
    probe::Call call;
    call.code = code;
    call.inputLength = inputLength;
    call.outputLength = outputLength;
    call.bytesReturnedGiven = bytesReturned != nullptr;
    if (input != nullptr) call.input.assign(input, input + inputLength);
    auto* open = Enter("COM_IOControl", context, call);
    if (code == IOCTL_SERIAL_WAIT_ON_MASK) HoldUntilPreClosed(open);
    // The requested state arrives in the output buffer, so it has to be saved before the memset
    // below wipes it.
    if (code == IOCTL_POWER_SET && output != nullptr && outputLength >= sizeof(DWORD)) {
        std::lock_guard lock(S().mutex);
        std::memcpy(&S().reachedPowerState, output, sizeof(DWORD));
    }
    // A process-exit notification counts as a pre-close, so it also releases calls held on this
    // handle.
    if (code == IOCTL_PSL_NOTIFY) {
        std::lock_guard lock(S().mutex);
        open->preClosed = true;
        ++open->preCloses;
        S().changed.NotifyAll();
    }
    if (output != nullptr) std::memset(output, 0, outputLength);
    if (bytesReturned != nullptr) *bytesReturned = outputLength;
    Leave(open);
    return TRUE;
}

void COM_PowerUp(DWORD_PTR device) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back(EntryCall("COM_PowerUp", device));
}

void COM_PowerDown(DWORD_PTR device) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back(EntryCall("COM_PowerDown", device));
}

}  // extern "C"
