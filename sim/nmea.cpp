/*
 * Builds the text sentences of a simulated GPS receiver that stands still while its time advances
 * with n. Every sentence passes through Sentence, which frames the body with a dollar sign,
 * checksum and CR LF.
 */
#include "sim/nmea.h"

#include <cstdio>

namespace sim::nmea {

namespace {

// 12:00:00 UTC on 22 December 2026, 52°30.1234'N 13°22.5678'E.
constexpr std::uint32_t kStartSecondOfDay = 12 * 3600;
constexpr const char* kDate = "221226";
constexpr const char* kLatitude = "5230.1234,N";
constexpr const char* kLongitude = "01322.5678,E";

std::string TimeOfDay(std::uint32_t n) {
    const std::uint32_t s = (kStartSecondOfDay + n) % 86400;
    char buf[16];
    // n = 75 gives second 43,275 of the day, printed as 120115.00.
    std::snprintf(buf, sizeof buf, "%02u%02u%02u.00", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

}  // namespace

std::uint8_t Checksum(std::string_view body) {
    std::uint8_t sum = 0;
    // The XOR covers the body alone, without the framing characters: AB would give 0x41 ^ 0x42 =
    // 0x03, sent as *03.
    for (char c : body) sum ^= static_cast<std::uint8_t>(c);
    return sum;
}

std::string Sentence(std::string_view body) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", Checksum(body));
    std::string out = "$";
    out += body;
    out += tail;
    return out;
}

std::string TextSentence() { return Sentence("GPTXT,01,01,02,TEVO GPS RECEIVER READY"); }

std::string Gga(std::uint32_t n) {
    return Sentence("GPGGA," + TimeOfDay(n) + "," + kLatitude + "," + kLongitude +
                    ",1,08,0.9,34.0,M,39.8,M,,");
}

std::string Rmc(std::uint32_t n) {
    return Sentence("GPRMC," + TimeOfDay(n) + ",A," + kLatitude + "," + kLongitude +
                    ",0.0,0.0," + kDate + ",,,A");
}

}  // namespace sim::nmea
