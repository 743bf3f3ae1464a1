// Input flow control: telling the peer to stop sending as the receive ring fills (DTR, RTS and
// XOFF, lowered on the receive path) and to go on as it drains (XON, RTS and DTR, raised by the
// read path and the receive purge), and what a change of line settings does to it. Every step runs
// under flowLock, the DCB copy it decides by included, so that no lowering and raising overtake
// each other; no lock is held while a flow-control character is sent.
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/receive_ring.h"

void LowerInputFlowControl(PortDevice* port, DWORD newWrite) {
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;
    const DWORD size = port->rxSize;
    // With the DCB as it is under flowLock: SetLineSettings stores it and drives the lines inside
    // the same lock.
    EnterCriticalSection(InputFlowLock(port));
    const DCB dcb = DcbSnapshot(port);
    const ULONGLONG used = RingUsed(RingReadIndex(port), newWrite, size);
    const bool aboveThreeQuarters = 4 * used > 3ull * size;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && !StateHas(port, STATE_DTR_DROPPED) && aboveThreeQuarters) {
        StateSet(port, STATE_DTR_DROPPED);
        ops->ClearDtr(hardware);
    }
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && !StateHas(port, STATE_RTS_DROPPED) && aboveThreeQuarters) {
        StateSet(port, STATE_RTS_DROPPED);
        ops->ClearRts(hardware);
    }
    // Sent from this thread without waiting (the port writes it at once or first in line); only an
    // XOFF that went out counts, and none overtakes an XON still being sent.
    if (dcb.fInX && !StateHas(port, STATE_XOFF_SENT) && *XonInFlight(port) == 0 && size - used <= dcb.XoffLim &&
        ops->TransmitCommChar(hardware, static_cast<BYTE>(dcb.XoffChar))) {
        StateSet(port, STATE_XOFF_SENT);
        if (!dcb.fTXContinueOnXoff) {
            StateSet(port, STATE_TX_HELD);
        }
    }
    LeaveCriticalSection(InputFlowLock(port));
}

void SendXonIfOwed(PortDevice* port, const DCB& dcb, XonRelease when) {
    // XON once more than XoffLim bytes are free (XonLim is not consulted).
    EnterCriticalSection(InputFlowLock(port));
    if (*XonInFlight(port) != 0 || !StateHas(port, STATE_XOFF_SENT) ||
        (when == XonRelease::AsRingDrains &&
         RingFree(RingReadIndex(port), RingWriteIndex(port), port->rxSize) <= dcb.XoffLim) ||
        StateClear(port, STATE_XOFF_SENT) == 0) {
        LeaveCriticalSection(InputFlowLock(port));
        return;
    }
    *XonInFlight(port) = 1;
    LeaveCriticalSection(InputFlowLock(port));

    const BOOL sent = Ops(port)->TransmitCommChar(port->hardwareContext, static_cast<BYTE>(dcb.XonChar));

    EnterCriticalSection(InputFlowLock(port));
    *XonInFlight(port) = 0;
    if (!sent && when != XonRelease::WhenXonXoffEnds) {
        StateSet(port, STATE_XOFF_SENT);  // the peer is still stopped: the next release tries again
    }
    LeaveCriticalSection(InputFlowLock(port));

    if ((sent || when == XonRelease::WhenXonXoffEnds) && !dcb.fTXContinueOnXoff && StateClear(port, STATE_TX_HELD) != 0) {
        // A write held by the port's own XOFF continues.
        TransmitPump(port);
    }
}

void ReleaseInputFlowControl(PortDevice* port, bool unconditional) {
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;
    const DCB dcb = DcbSnapshot(port);
    const DWORD size = port->rxSize;

    if (dcb.fInX) {
        SendXonIfOwed(port, dcb, unconditional ? XonRelease::Unconditional : XonRelease::AsRingDrains);
    }

    // RTS, then DTR, once the ring is less than half full.
    EnterCriticalSection(InputFlowLock(port));
    if (unconditional || 2ull * RingUsedNow(port) < size) {
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && StateHas(port, STATE_RTS_DROPPED) &&
            StateClear(port, STATE_RTS_DROPPED) != 0) {
            ops->SetRts(hardware);
        }
        if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && StateHas(port, STATE_DTR_DROPPED) &&
            StateClear(port, STATE_DTR_DROPPED) != 0) {
            ops->SetDtr(hardware);
        }
    }
    LeaveCriticalSection(InputFlowLock(port));
}

void ApplyInputFlowSettings(PortDevice* port, const DCB& previous, const DCB& settings) {
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;
    // The DCB and the line changes go together under flowLock: the producer takes its copy of the
    // DCB inside the lock, so a lowering it decided on under the old settings cannot land after a
    // raise made here for the new ones.
    EnterCriticalSection(InputFlowLock(port));
    StoreDcb(port, settings);

    // The fixed line modes; RTS_CONTROL_TOGGLE leaves RTS to the transmit path.
    if (settings.fDtrControl == DTR_CONTROL_DISABLE) {
        ops->ClearDtr(hardware);
    } else if (settings.fDtrControl == DTR_CONTROL_ENABLE) {
        ops->SetDtr(hardware);
    }
    if (settings.fRtsControl == RTS_CONTROL_DISABLE) {
        ops->ClearRts(hardware);
    } else if (settings.fRtsControl == RTS_CONTROL_ENABLE) {
        ops->SetRts(hardware);
    }

    // Handshake modes follow the ring: DTR is lowered here only if it was up, RTS stays low only
    // if it was already low.
    const ULONGLONG used = RingUsedNow(port);
    const bool aboveThreeQuarters = 4 * used > 3ull * port->rxSize;
    if (settings.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        if (!StateHas(port, STATE_DTR_DROPPED) && aboveThreeQuarters) {
            StateSet(port, STATE_DTR_DROPPED);
            ops->ClearDtr(hardware);
        } else {
            StateClear(port, STATE_DTR_DROPPED);
            ops->SetDtr(hardware);
        }
    }
    if (settings.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        if (StateHas(port, STATE_RTS_DROPPED) && aboveThreeQuarters) {
            ops->ClearRts(hardware);
        } else {
            StateClear(port, STATE_RTS_DROPPED);
            ops->SetRts(hardware);
        }
    }
    LeaveCriticalSection(InputFlowLock(port));

    // Input XON/XOFF ends while the peer is stopped by our XOFF: nothing would ever send its XON,
    // so it goes now (with the characters of the settings that stopped it), and the hold the XOFF
    // put on our own writes ends with it.
    if (previous.fInX && !settings.fInX) {
        SendXonIfOwed(port, previous, XonRelease::WhenXonXoffEnds);
    }
}
