/*
 * Turns one frame into a list of level changes by walking a bit counter from the start bit to the
 * stop bits, then closing with mark at the frame's end. A rate that gives no line time yields an
 * empty waveform.
 */
#include "sim/line_waveform.h"

#include <bit>
#include <cmath>

namespace sim {

FrameWaveform WaveformOf(const LineChar& ch) {
    FrameWaveform wave;
    const SimClock::duration length = CharacterTime(ch.settings);
    if (length.count() <= 0) return wave;
    const double bitNs = 1e9 / ch.settings.baud;
    // Each offset is rounded from the frame's start, so errors do not add up: at 9600 baud bit 3
    // is at 312500 ns, where three rounded bits of 104167 would give 312501.
    auto at = [&](unsigned bit) { return SimClock::duration(std::llround(bit * bitNs)); };
    auto add = [&](SimClock::duration offset, bool mark) { wave.levels[wave.count++] = {offset, mark}; };

    if (ch.breakCondition) {
        add(SimClock::duration(0), false);
        add(length, true);
        return wave;
    }
    const FrameFormat& format = ch.settings.format;
    const unsigned dataBits = format.dataBits < 5 ? 5 : format.dataBits > 8 ? 8 : format.dataBits;
    unsigned bit = 0;
    add(at(bit++), false);  // start
    const unsigned data = ch.bits & ((1u << dataBits) - 1u);
    for (unsigned i = 0; i < dataBits; ++i) add(at(bit++), ((data >> i) & 1u) != 0);
    if (format.parity != Parity::None) {
        // Data 0x41 has two ones, so even parity sends 0 and odd parity sends 1.
        const bool ones = (std::popcount(data) & 1) != 0;
        bool parity = false;
        switch (format.parity) {
            case Parity::Odd: parity = !ones; break;
            case Parity::Even: parity = ones; break;
            case Parity::Mark: parity = true; break;
            case Parity::Space: parity = false; break;
            case Parity::None: break;
        }
        add(at(bit++), ch.parityError ? !parity : parity);
    }
    add(at(bit), !ch.framingError);  // the stop bits, however long
    add(length, true);
    return wave;
}

}  // namespace sim
