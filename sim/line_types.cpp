/*
 * Works out how long a frame lasts and what a receiver makes of it. DecodeCharacter treats a break
 * first, then a mismatch of rate or format, and only then the data and injected errors. The result
 * depends on the frame and the receiver's settings alone, so the same frame is garbled the same
 * way each time.
 */
#include "sim/line_types.h"

#include <cmath>
#include <cstdio>

namespace sim {

double FrameBits(const FrameFormat& format) {
    const double parity = format.parity == Parity::None ? 0.0 : 1.0;
    const double stop = format.stopBits == StopBits::One ? 1.0 : format.stopBits == StopBits::OneAndHalf ? 1.5 : 2.0;
    // 8N1 gives 1 + 8 + 0 + 1 = 10 bits; 5 data bits without parity and 1.5 stop bits give 7.5.
    return 1.0 + format.dataBits + parity + stop;
}

std::chrono::nanoseconds CharacterTime(const LineSettings& settings) {
    // Written as a negation so that a NaN rate gives zero too. Ten bits at 9600 baud take
    // 1,041,667 ns.
    if (!(settings.baud > 0.0)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(std::llround(FrameBits(settings.format) * 1e9 / settings.baud)));
}

bool SettingsCompatible(const LineSettings& sender, const LineSettings& receiver) {
    if (!(sender.format == receiver.format)) return false;
    if (!(sender.baud > 0.0) || !(receiver.baud > 0.0)) return false;
    // The tolerance is taken from the receiver's rate: at 9600 it is 192, so a sender at 9700
    // passes and one at 9800 does not.
    return std::fabs(sender.baud - receiver.baud) <= 0.02 * receiver.baud;
}

std::string ToString(const LineSettings& settings) {
    // Indexed by the Parity value, so the letters must keep the order of that enum.
    const char parity[] = {'N', 'O', 'E', 'M', 'S'};
    const char* stop = settings.format.stopBits == StopBits::One ? "1" : settings.format.stopBits == StopBits::OneAndHalf ? "1.5" : "2";
    char text[64];
    std::snprintf(text, sizeof text, "%g %u%c%s", settings.baud, settings.format.dataBits,
                  parity[static_cast<unsigned>(settings.format.parity)], stop);
    return text;
}

namespace {

unsigned DataMask(unsigned bits) { return bits >= 8 ? 0xFFu : (1u << bits) - 1u; }

// What a receiver sampling at the wrong rate or framing assembles: a value derived from the frame
// that is never the character sent, neither in the receiver's width nor as a whole byte.
std::uint8_t Garble(const LineChar& ch, const LineSettings& receiver) {
    const unsigned mask = DataMask(receiver.format.dataBits);
    const unsigned sent = ch.bits & DataMask(ch.settings.format.dataBits);
    const unsigned ratio = static_cast<unsigned>(ch.settings.baud * 16.0 / (receiver.baud > 0 ? receiver.baud : 1.0));
    unsigned v = ((sent * 0x9Du) ^ (sent >> 3) ^ 0xA5u ^ ratio ^ (ch.settings.format.dataBits << 4)) & mask;
    // 0x35 is odd, so repeated steps under the mask reach different values, and with 5 to 8 data
    // bits two steps at most get past both forbidden ones. 0x41 sent at 9600 8N1 and read at 19200
    // 8N1 gives ratio 8 and v 0xF8, which needs no step.
    for (unsigned tries = 0; (v == (sent & mask) || v == (sent & 0xFFu)) && tries < 256; ++tries) v = (v + 0x35u) & mask;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

ReceivedChar DecodeCharacter(const LineChar& ch, const LineSettings& receiver) {
    ReceivedChar out;
    if (ch.breakCondition) {
        out.value = 0;
        out.breakInterrupt = true;
        out.framingError = true;
        return out;
    }
    if (!SettingsCompatible(ch.settings, receiver)) {
        out.value = Garble(ch, receiver);
        out.garbled = true;
        out.framingError = true;
        out.parityError = receiver.format.parity != Parity::None;
        return out;
    }
    out.value = static_cast<std::uint8_t>(ch.bits & DataMask(receiver.format.dataBits));
    out.parityError = ch.parityError && receiver.format.parity != Parity::None;
    out.framingError = ch.framingError;
    return out;
}

const char* ToString(ModemSignal signal) {
    switch (signal) {
        case ModemSignal::Rts: return "RTS";
        case ModemSignal::Dtr: return "DTR";
        case ModemSignal::Cts: return "CTS";
        case ModemSignal::Dsr: return "DSR";
        case ModemSignal::Dcd: return "DCD";
        case ModemSignal::Ri: return "RI";
    }
    return "?";
}

}  // namespace sim
