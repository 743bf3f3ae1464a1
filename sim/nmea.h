// NMEA 0183 sentences as the GPS receiver sends them: "$" body "*" two hex digits of the XOR of
// the body's bytes, then CR LF. The fixes are deterministic: fix n is n seconds after a fixed
// start time, at a fixed position, so tests can predict every byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::nmea {

std::uint8_t Checksum(std::string_view body);
// "$" + body + "*HH\r\n".
std::string Sentence(std::string_view body);

// The text sentence the receiver starts with after power-on.
std::string TextSentence();
// The fix sentences of second n since the first fix.
std::string Gga(std::uint32_t n);
std::string Rmc(std::uint32_t n);

}  // namespace sim::nmea
