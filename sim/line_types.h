// What travels on a simulated serial line: characters with the frame format and rate they were
// sent with, and the levels of the modem signals. Shared by the UART models, the cables and every
// model that sits at the far end of a line (scripted peer, GPS receiver, pty bridge).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sim {

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : std::uint8_t { One, OneAndHalf, Two };

struct FrameFormat {
    unsigned dataBits = 8;  // 5 … 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;

    friend bool operator==(const FrameFormat&, const FrameFormat&) = default;
};

// Rate and frame format of one end of a line.
struct LineSettings {
    double baud = 9600.0;
    FrameFormat format;

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// Convenience: LineSettings{baud, {bits, parity, stop}} for the common forms, e.g. Settings(9600).
inline LineSettings Settings(double baud, unsigned dataBits = 8, Parity parity = Parity::None,
                             StopBits stop = StopBits::One) {
    return LineSettings{baud, FrameFormat{dataBits, parity, stop}};
}

// Bits in one frame: start + data + parity + stop (1.5 stop bits count as 1.5).
double FrameBits(const FrameFormat& format);
// Line time of one character: FrameBits / baud. Zero for a non-positive rate.
std::chrono::nanoseconds CharacterTime(const LineSettings& settings);
// Two ends understand each other when the frame formats are equal and the rates are within 2 %.
bool SettingsCompatible(const LineSettings& sender, const LineSettings& receiver);
// "9600 8N1" style text, for traces and messages.
std::string ToString(const LineSettings& settings);

// One frame on the wire, as the sender put it there. Delivered to the far end when the frame's
// last stop bit has been sent.
struct LineChar {
    std::uint16_t bits = 0;      // data bits, LSB first; only the low format.dataBits count
    LineSettings settings;       // sender's rate and format
    bool breakCondition = false; // line held at space for the whole frame and longer
    bool parityError = false;    // sent with the wrong parity bit (fault injection)
    bool framingError = false;   // sent with a space where the stop bit belongs (fault injection)
};

// A character as a receiver with the given settings sees it. Any mismatch of rate or frame format
// gives a garbled value (never the data sent) with a framing error, plus a parity error when the
// receiver checks parity. A break reads as 0 with break and framing error.
struct ReceivedChar {
    std::uint8_t value = 0;
    bool parityError = false;
    bool framingError = false;
    bool breakInterrupt = false;
    bool garbled = false;  // rate or format mismatch

    bool HasError() const { return parityError || framingError || breakInterrupt; }
};

ReceivedChar DecodeCharacter(const LineChar& ch, const LineSettings& receiver);

// Modem signals by their DTE names. A DTE (a UART) drives Rts and Dtr and reads Cts, Dsr, Dcd and
// Ri; a DCE-like model (scripted peer, GPS receiver) drives Cts, Dsr, Dcd, Ri and reads Rts, Dtr.
// What an output reaches at the far end is the cable's business (serial_line.h).
enum class ModemSignal : std::uint8_t { Rts, Dtr, Cts, Dsr, Dcd, Ri };
inline constexpr ModemSignal kAllModemSignals[] = {ModemSignal::Rts, ModemSignal::Dtr, ModemSignal::Cts,
                                                  ModemSignal::Dsr, ModemSignal::Dcd, ModemSignal::Ri};
const char* ToString(ModemSignal signal);

// A set of signal levels (true = asserted / on).
class ModemLevels {
public:
    constexpr ModemLevels() = default;
    constexpr bool Get(ModemSignal s) const { return (bits_ >> static_cast<unsigned>(s)) & 1u; }
    constexpr void Set(ModemSignal s, bool on) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(s));
        bits_ = on ? static_cast<std::uint8_t>(bits_ | bit) : static_cast<std::uint8_t>(bits_ & ~bit);
    }
    constexpr ModemLevels With(ModemSignal s, bool on) const {
        ModemLevels copy = *this;
        copy.Set(s, on);
        return copy;
    }
    constexpr std::uint8_t Bits() const { return bits_; }
    friend constexpr bool operator==(ModemLevels, ModemLevels) = default;

private:
    std::uint8_t bits_ = 0;
};

}  // namespace sim
