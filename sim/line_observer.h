// What a UART puts on its cable and gets from it, change by change in simulated time, for
// recorders such as the waveform dump (vcd_recorder.h). Attach with UartModel::SetLineObserver.
//
// The model calls an observer with its own lock held, in the order the changes happen, on the
// thread that made the change (a register access, the clock's scheduler for a frame's end): an
// observer records and returns at once, and must not call into the model or wait.
#pragma once

#include <cstdint>

#include "sim/line_types.h"
#include "sim/sim_clock.h"

namespace sim {

enum class LineSide : std::uint8_t { Tx, Rx };

class UartLineObserver {
public:
    virtual ~UartLineObserver() = default;

    // A frame went out on TX (driven onto the cable) or came in on RX (from the cable). `end` is
    // the end of its last stop bit: it began CharacterTime(ch.settings) earlier.
    virtual void OnFrame(LineSide side, const LineChar& ch, SimClock::time_point end) = 0;
    // TX held at space (the UART sends a break) or let go.
    virtual void OnTxBreak(bool held, SimClock::time_point at) = 0;
    // A modem line at the cable: RTS and DTR as the UART drives them, CTS, DSR, DCD and RI as
    // they arrive.
    virtual void OnModemLine(ModemSignal signal, bool level, SimClock::time_point at) = 0;
    // The UART's interrupt output.
    virtual void OnInterrupt(bool asserted, SimClock::time_point at) = 0;
    // The rate and frame format that LCR and the divisor give.
    virtual void OnLineSettings(const LineSettings& settings, SimClock::time_point at) = 0;
};

}  // namespace sim
