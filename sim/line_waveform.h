// The levels one frame puts on a data line, bit by bit, in simulated time: what a logic analyser
// would see on TX or RX. Mark (idle, a stop bit) is high, space low.
//
//   start bit (space), the data bits LSB first, the parity bit (if any), the stop bits (mark),
//   each one bit time long: bit k starts k × 1/baud after the frame's start, and the line is at
//   mark again when the frame ends (CharacterTime after its start).
//
// A frame sent with a parity error carries the wrong parity bit, one with a framing error space
// where its stop bits belong; a break holds space for the whole frame.
#pragma once

#include <array>
#include <cstddef>

#include "sim/line_types.h"
#include "sim/sim_clock.h"

namespace sim {

struct FrameWaveform {
    struct Level {
        SimClock::duration offset;  // from the frame's start
        bool mark;
    };
    // At most start + 8 data + parity + 2 stop bits, and the return to mark at the end.
    std::array<Level, 13> levels{};
    std::size_t count = 0;
};

FrameWaveform WaveformOf(const LineChar& ch);

}  // namespace sim
