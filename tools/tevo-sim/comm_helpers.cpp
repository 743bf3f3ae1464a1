/*
 * Converts port settings between text and a PortSettings value and carries them to an open comm
 * port. A caller opens the port first, then applies settings and a read time-out to the handle,
 * which it must close itself. Failed system calls are worded through LastErrorText, except in
 * SetReturnAfter, which just returns false.
 */
#include "comm_helpers.h"

#include <cstdlib>

#include "host/strings_util.h"

namespace tevo_sim {

// Fills a local value and copies it out only once the last part is accepted, so *settings is
// untouched on failure. Parts after the rate may come in any order, and a later one of the same
// kind wins: "9600,xonxoff,7E2" gives 9600 baud, 7 data bits, even parity, two stop bits and
// XON/XOFF.
bool ParsePortSettings(const std::string& text, PortSettings* settings, std::string* error) {
    PortSettings parsed;
    std::string rest = text;
    // Without a comma this takes the whole remainder and leaves rest empty, which ends the loop
    // below.
    auto next = [&rest]() {
        auto comma = rest.find(',');
        std::string part = rest.substr(0, comma);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        return part;
    };
    std::string rate = next();
    char* end = nullptr;
    unsigned long baud = std::strtoul(rate.c_str(), &end, 10);
    // *end catches trailing characters, as in "9600x". The upper bound also keeps the cast to
    // DWORD lossless.
    if (rate.empty() || *end != '\0' || baud == 0 || baud > 4000000) {
        *error = "bad rate \"" + rate + "\" in \"" + text + "\"";
        return false;
    }
    parsed.baud = static_cast<DWORD>(baud);
    while (!rest.empty()) {
        std::string part = next();
        if (part.size() == 3 && part[0] >= '5' && part[0] <= '8' && (part[2] == '1' || part[2] == '2')) {
            parsed.dataBits = static_cast<BYTE>(part[0] - '0');
            switch (part[1]) {
                case 'N': case 'n': parsed.parity = NOPARITY; break;
                case 'O': case 'o': parsed.parity = ODDPARITY; break;
                case 'E': case 'e': parsed.parity = EVENPARITY; break;
                case 'M': case 'm': parsed.parity = MARKPARITY; break;
                case 'S': case 's': parsed.parity = SPACEPARITY; break;
                default:
                    *error = "bad parity in \"" + part + "\" (N, O, E, M or S)";
                    return false;
            }
            parsed.stopBits = part[2] == '2' ? TWOSTOPBITS : ONESTOPBIT;
        } else if (part == "rtscts") {
            parsed.flow = PortSettings::Flow::RtsCts;
        } else if (part == "xonxoff") {
            parsed.flow = PortSettings::Flow::XonXoff;
        } else if (part == "none") {
            parsed.flow = PortSettings::Flow::None;
        } else {
            *error = "bad setting \"" + part + "\" in \"" + text + "\" (expected e.g. 115200,8N1,rtscts)";
            return false;
        }
    }
    *settings = parsed;
    return true;
}

std::string ToString(const PortSettings& settings) {
    // Indexed by the parity constants, which run from NOPARITY (0) to SPACEPARITY (4), so the
    // letters must stay in that order.
    static const char kParity[] = "NOEMS";
    std::string text = std::to_string(settings.baud) + "," + std::to_string(settings.dataBits) +
                       kParity[settings.parity] + (settings.stopBits == TWOSTOPBITS ? "2" : "1");
    switch (settings.flow) {
        case PortSettings::Flow::RtsCts: return text + ",rtscts";
        case PortSettings::Flow::XonXoff: return text + ",xonxoff";
        case PortSettings::Flow::None: return text + ",none";
    }
    return text;
}

// Reads the error code when called, so call it before another API call can replace that code.
std::string LastErrorText(const char* what) {
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

HANDLE OpenPort(int com, std::string* error) {
    std::u16string name = host::Utf16("COM" + std::to_string(com) + ":");
    HANDLE port = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) *error = LastErrorText(("opening COM" + std::to_string(com) + ":").c_str());
    return port;
}

bool ApplySettings(HANDLE port, const PortSettings& settings, std::string* error) {
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // Starting from the current DCB keeps the fields that are not set below.
    if (!GetCommState(port, &dcb)) {
        *error = LastErrorText("GetCommState");
        return false;
    }
    dcb.BaudRate = settings.baud;
    dcb.ByteSize = settings.dataBits;
    dcb.Parity = settings.parity;
    dcb.fParity = settings.parity != NOPARITY;
    dcb.StopBits = settings.stopBits;
    dcb.fOutxCtsFlow = settings.flow == PortSettings::Flow::RtsCts;
    dcb.fRtsControl = settings.flow == PortSettings::Flow::RtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutX = settings.flow == PortSettings::Flow::XonXoff;
    dcb.fInX = settings.flow == PortSettings::Flow::XonXoff;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (!SetCommState(port, &dcb)) {
        *error = LastErrorText(("SetCommState(" + ToString(settings) + ")").c_str());
        return false;
    }
    return true;
}

bool SetReturnAfter(HANDLE port, DWORD waitMs) {
    // Two MAXDWORD values with a waitMs from 1 to MAXDWORD - 1 select this read mode. The zeros
    // turn write time-outs off, so a write held back by flow control has no time limit.
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, waitMs, 0, 0};
    return SetCommTimeouts(port, &timeouts);
}

}  // namespace tevo_sim
