// The port manager's records: one PortDevice per port (the device context) and one OpenContext per
// handle (the open context), with the state bits and the helpers every part of the port manager
// shares.
#pragma once

#include "driver/platform/platform.h"
#include "driver/hardware/hardware_object.h"

// Bits of PortDevice::stateFlags. Several threads change different bits, so every change is an
// atomic read-modify-write of the whole word.
inline constexpr DWORD STATE_XON_XOFF_ACTIVE = 0x02;  // XonXoffActive
inline constexpr DWORD STATE_TX_HELD = 0x04;          // TxHeld
inline constexpr DWORD STATE_XOFF_SENT = 0x08;        // XoffSent
inline constexpr DWORD STATE_DTR_DROPPED = 0x10;      // DtrDropped
inline constexpr DWORD STATE_RTS_DROPPED = 0x20;      // RtsDropped
inline constexpr DWORD STATE_READ_ABORT = 0x40;       // ReadAbort
inline constexpr DWORD STATE_WRITE_ABORT = 0x80;      // WriteAbort

// Intrusive links of a doubly linked, circular list; the head is a sentinel.
struct ListLinks {
    ListLinks* next;
    ListLinks* prev;
};

struct PortDevice;

struct OpenContext {
    PortDevice* portDevice;
    DWORD access;            // bus-namespace opens have the GENERIC bits removed
    HANDLE commEvent;        // auto-reset; a comm-event wait of this handle sleeps on it
    DWORD waitMask;          // changed under lock, read elsewhere atomically
    DWORD pendingEvents;     // changed only by atomic exchange
    DWORD waitAbandoned;
    CRITICAL_SECTION lock;   // guards waitMask, pendingEvents, waitAbandoned and commEvent signalling
    ListLinks link;          // membership in PortDevice::openList
};

struct BaudDivisor {
    DWORD baudRate;
    DWORD divisor;
};

inline constexpr DWORD BAUD_DIVISOR_COUNT = 22;

struct PortDevice {
    CRITICAL_SECTION writeLock;
    CRITICAL_SECTION readLock;
    HardwareObject* hardwareObject;
    void* hardwareContext;
    HANDLE receiveEvent;
    HANDLE transmitDoneEvent;
    DWORD writeLength;
    DWORD writeSent;
    DCB dcb;
    COMMTIMEOUTS timeouts;
    DWORD openCount;
    DWORD stateFlags;
    DWORD waitMaskUnion;
    DWORD rxRead;
    DWORD rxWrite;
    DWORD rxSize;
    BYTE* rxBuffer;
    CRITICAL_SECTION rxLock;
    DWORD txPermissions;
    DWORD txIndex;
    DWORD txLength;
    const BYTE* txBuffer;
    CRITICAL_SECTION transmitLock;
    ListLinks openList;
    CRITICAL_SECTION openListLock;
    OpenContext* dataHandle;
    LONG pumpRequests;
    DWORD transAlwaysOn;
    DWORD dtrAuto;
    DWORD portIndex;
    DWORD linkRi;
    BaudDivisor baudDivisors[BAUD_DIVISOR_COUNT];
    DWORD enabled;
    DWORD rtsIdleAssert;
};

// ---- Hardware operations ----

inline const HardwareOps* Ops(const PortDevice* port) { return port->hardwareObject->ops; }

// ---- State bits ----

inline DWORD StateFlags(PortDevice* port) { return ReadDwordAtomic(&port->stateFlags); }
inline bool StateHas(PortDevice* port, DWORD bits) { return (StateFlags(port) & bits) != 0; }
inline void StateSet(PortDevice* port, DWORD bits) { InterlockedOr(&port->stateFlags, bits); }
// Clears the bits and says which of them were set.
inline DWORD StateClear(PortDevice* port, DWORD bits) { return InterlockedAnd(&port->stateFlags, ~bits) & bits; }

inline DWORD OpenCount(PortDevice* port) { return ReadDwordAtomic(&port->openCount); }

// ---- Line settings and time-outs ----
// The DCB and the time-outs are replaced by I/O control while the interrupt thread, the reader and
// the writer consult them. They are copied word by word with atomic accesses: each word (the flag
// word in particular) is always seen whole.

inline constexpr DWORD DCB_WORDS = sizeof(DCB) / sizeof(DWORD);
inline constexpr DWORD TIMEOUT_WORDS = sizeof(COMMTIMEOUTS) / sizeof(DWORD);
static_assert(DCB_WORDS * sizeof(DWORD) == sizeof(DCB));

inline void CopyWordsAtomic(void* destination, const void* source, DWORD words) {
    DWORD volatile* out = static_cast<DWORD volatile*>(destination);
    const DWORD volatile* in = static_cast<const DWORD volatile*>(source);
    for (DWORD i = 0; i < words; ++i) {
        WriteDwordAtomic(out + i, ReadDwordAtomic(in + i));
    }
}

inline DCB DcbSnapshot(PortDevice* port) {
    DCB copy;
    CopyWordsAtomic(&copy, &port->dcb, DCB_WORDS);
    return copy;
}
inline void StoreDcb(PortDevice* port, const DCB& dcb) { CopyWordsAtomic(&port->dcb, &dcb, DCB_WORDS); }

inline COMMTIMEOUTS TimeoutsSnapshot(PortDevice* port) {
    COMMTIMEOUTS copy;
    CopyWordsAtomic(&copy, &port->timeouts, TIMEOUT_WORDS);
    return copy;
}
inline void StoreTimeouts(PortDevice* port, const COMMTIMEOUTS& timeouts) {
    CopyWordsAtomic(&port->timeouts, &timeouts, TIMEOUT_WORDS);
}

// ---- Open list ----
// SignalCommEvents walks the open list on the hardware layer's threads, which hold the port
// object's locks, so it cannot take openListLock (held by COM_Open and COM_Close across calls into
// the hardware layer). The links are therefore also guarded by a lock of their own, allocated with
// the record right after it: it is held only while links change or the list is walked, never
// across a call into the hardware layer, and only a handle's lock is taken inside it. Lock order:
// openListLock -> linksLock -> a handle's lock; the port object's locks -> linksLock.
//
// Input flow control is lowered by the producer and raised by the reader, the purge and the line
// settings, each a test of a stateFlags bit followed by a call into the hardware layer. Those pairs
// run under flowLock (also allocated with the record), so a raise can never be overtaken by the
// lowering it answers and leave RTS, DTR or the peer's XOFF in force with the flag clear. Lock
// order: readLock or interruptLock -> flowLock -> the port object's configLock.
//
// Sending XON waits for the character to leave the transmitter, so it happens outside flowLock:
// under the lock the releaser clears XoffSent and sets xonInFlight, and the producer sends no XOFF
// while it is set, so an XOFF can never overtake the XON it would answer. An XON that did not go
// out puts XoffSent back: the peer is still stopped and the next release tries again.
struct PortDeviceAllocation {
    PortDevice device;
    CRITICAL_SECTION linksLock;
    CRITICAL_SECTION flowLock;
    DWORD xonInFlight;  // guarded by flowLock
};
static_assert(offsetof(PortDeviceAllocation, device) == 0);

inline CRITICAL_SECTION* OpenListLinksLock(PortDevice* port) {
    return &reinterpret_cast<PortDeviceAllocation*>(port)->linksLock;
}
inline CRITICAL_SECTION* InputFlowLock(PortDevice* port) {
    return &reinterpret_cast<PortDeviceAllocation*>(port)->flowLock;
}
inline DWORD* XonInFlight(PortDevice* port) { return &reinterpret_cast<PortDeviceAllocation*>(port)->xonInFlight; }
inline OpenContext* ContextOfLink(ListLinks* link) {
    return reinterpret_cast<OpenContext*>(reinterpret_cast<BYTE*>(link) - offsetof(OpenContext, link));
}
// Callers hold openListLock (which serialises every change of the links) or linksLock.
inline bool OpenListEmpty(const PortDevice* port) { return port->openList.next == &port->openList; }

// ---- Port manager internals shared between its parts ----

// The checks a data call (COM_Read, COM_Write) makes first, in their order: a port that is open,
// the access the call needs, a buffer and a count. Sets the error and returns null on failure.
// Leaves the error for the caller and reports the failure.
inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

inline PortDevice* ValidateDataCall(DWORD_PTR openContext, DWORD neededAccess, const void* buffer, DWORD count) {
    OpenContext* context = reinterpret_cast<OpenContext*>(openContext);
    PortDevice* port = context != nullptr ? context->portDevice : nullptr;
    if (port == nullptr || OpenCount(port) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((context->access & neededAccess) == 0) {
        SetLastError(ERROR_INVALID_ACCESS);
        return nullptr;
    }
    if (buffer == nullptr || count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return port;
}

void TransmitPump(PortDevice* port);
BOOL SetLineSettings(PortDevice* port, const DCB* dcb);
BOOL WaitForCommEvent(OpenContext* context, DWORD* events);
// Unlinks a handle and frees it with its lock and event; the caller holds openListLock.
void ReleaseOpenContext(PortDevice* port, OpenContext* context);
// Input flow control (input_flow_control.cpp).
// Lowers DTR, RTS and sends XOFF as the settings ask once the ring holds up to newWrite (the receive
// path, before it tells the readers).
void LowerInputFlowControl(PortDevice* port, DWORD newWrite);
// Releases input flow control (XON, RTS, DTR): as the ring drains (COM_Read), or unconditionally
// (the receive purge).
void ReleaseInputFlowControl(PortDevice* port, bool unconditional);
// Stores new line settings and drives the lines they fix or hand to flow control; sends the XON
// owed when input XON/XOFF ends.
void ApplyInputFlowSettings(PortDevice* port, const DCB& previous, const DCB& settings);
// When an XON answers the port's own XOFF (XoffSent set): as the ring drains (more than XoffLim
// bytes free), unconditionally (the receive purge), or because input XON/XOFF ends.
enum class XonRelease { AsRingDrains, Unconditional, WhenXonXoffEnds };
// Sends XON for an XOFF the port sent, with the characters and rules of dcb. XoffSent is cleared
// once it went out, and TxHeld with it when the port held its own writes while the peer was stopped
// (the pump then resumes). An XON that did not go out leaves XoffSent set for the next release,
// except when XON/XOFF ends, where nothing would try again. Takes flowLock itself and holds no
// lock while the character is sent.
void SendXonIfOwed(PortDevice* port, const DCB& dcb, XonRelease when);
// Comm events (comm_events.cpp): recomputes waitMaskUnion over the open handles (takes
// openListLock).
void UpdateWaitMaskUnion(PortDevice* port);
