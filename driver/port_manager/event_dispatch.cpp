// Event dispatch: the handler the port object's interrupt thread (and its resume notifier) runs
// for the pending interrupt causes. It is the only producer of the receive ring.
#include "driver/hardware/interrupt_types.h"
#include "driver/port_manager/port_manager.h"
#include "driver/port_manager/port_device.h"
#include "driver/port_manager/receive_ring.h"

namespace {

constexpr DWORD kFullRingDrain = 16;

// Removes XON and XOFF from the count new bytes at data and applies them; returns the bytes left.
// XOFF is tested first, so a character that is both acts as XOFF.
DWORD FilterXonXoff(PortDevice* port, const DCB& dcb, BYTE* data, DWORD count, DWORD* types) {
    const BYTE xoff = static_cast<BYTE>(dcb.XoffChar);
    const BYTE xon = static_cast<BYTE>(dcb.XonChar);
    DWORD i = 0;
    while (i < count) {
        const BYTE byte = data[i];
        if (byte == xoff) {
            StateSet(port, STATE_TX_HELD);
        } else if (byte == xon) {
            StateClear(port, STATE_TX_HELD);
            *types |= INTR_TX;  // the held write continues before the next fetch
        } else {
            ++i;
            continue;
        }
        __builtin_memmove(data + i, data + i + 1, count - i - 1);
        --count;
    }
    return count;
}

}  // namespace

void ProcessPortInterrupts(PortDevice* port) {
    if (port == nullptr) {
        return;
    }
    const HardwareOps* ops = Ops(port);
    void* hardware = port->hardwareContext;
    const DWORD size = port->rxSize;

    // Pass after pass until the port reports no pending cause.
    bool received = false;
    DWORD types = ops->GetInterruptType(hardware);
    while (types != 0) {
        if ((types & INTR_RX) != 0) {
            const DWORD write = RingWriteIndex(port);
            const DWORD room = RingRoom(RingReadIndex(port), write, size);
            DWORD count = 0;
            if (room > 0) {
                count = room;
                ops->RxIntrHandler(hardware, port->rxBuffer + write, &count);
                if (count > room) {
                    count = room;
                }
            } else {
                // Ring full: drain at most 16 bytes per indication and drop them.
                BYTE scratch[kFullRingDrain];
                count = kFullRingDrain;
                ops->RxIntrHandler(hardware, scratch, &count);
                count = 0;
            }

            if (StateHas(port, STATE_XON_XOFF_ACTIVE) && count > 0) {
                count = FilterXonXoff(port, DcbSnapshot(port), port->rxBuffer + write, count, &types);
            }

            // The bytes are in place before the new index is published.
            const DWORD newWrite = RingAdvance(write, count, size);
            WriteDwordAtomic(&port->rxWrite, newWrite);
            if (count > 0) {
                received = true;
            }

            // Input flow control, on every receive indication.
            LowerInputFlowControl(port, newWrite);
        }
        if ((types & INTR_TX) != 0) {
            TransmitPump(port);
        }
        if ((types & INTR_MODEM) != 0) {
            ops->ModemIntrHandler(hardware);
        }
        if ((types & INTR_LINE) != 0) {
            ops->LineIntrHandler(hardware);
        }
        types = ops->GetInterruptType(hardware);
    }

    // Readers are told once per call, however many bytes and passes there were.
    if (received) {
        SetEvent(port->receiveEvent);
        SignalCommEvents(port, EV_RXCHAR);
    }
}
