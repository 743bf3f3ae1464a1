// Faults a UART model can be told to show (UartModel::SetFaults). Line-level faults (parity and
// framing errors, break, wrong rate or format, modem changes) come from the far end instead: see
// ScriptedPeer.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

struct UartFaults {
    // IIR keeps reporting this cause (its low four bits, e.g. 0x06 line status) and the interrupt
    // output stays asserted (subject to OUT2 / unit-enable gating), whatever is read or written.
    std::optional<std::uint8_t> stuckInterruptCause;
    // THR-empty interrupts are never raised again (LSR THRE itself still works).
    bool thrEmptyInterruptLost = false;
    // The transmitter never empties: nothing is shifted out, LSR THRE and TEMT stay clear.
    bool transmitterStuck = false;
};

}  // namespace sim
