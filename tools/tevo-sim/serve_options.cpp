/*
 * Turns the command line of serve into a ServeOptions and refuses what is malformed or
 * contradictory, with one line in *error. ParseServeOptions() walks the arguments once: wires and
 * exposed ports go straight into the maps, while --clock and --speed only gather in a ClockChoice.
 * After the last argument ResolveClock() settles mode and speed, and the check that needs both the
 * wires and the final clock follows. A false return can leave the options partly filled, so they
 * must not be used then.
 */
#include "serve_options.h"

#include <cstdlib>
#include <cstring>

#include "handheld_session.h"
#include "sim/vcd_writer.h"

namespace tevo_sim {

namespace {

// Both spellings, --speed 2 and --speed=2, are looked up here before a value is taken. An option
// added to the chain in ParseServeOptions() must be listed here too, or it is refused as unknown.
bool KnownOption(const std::string& option) {
    for (const char* known :
         {"--registry", "--save-registry", "--wire", "--expose", "--speed", "--clock", "--pty-file", "--trace", "--vcd",
          "--vcd-limit", "--status"})
        if (option == known) return true;
    return false;
}

// Builds the wire in a local and enters it into options->wires only once its text has been
// checked. A null-modem cable takes two entries, one for each end.
bool ParseWire(const std::string& text, ServeOptions* options, std::string* error) {
    auto equals = text.find('=');
    if (equals == std::string::npos) {
        *error = "--wire " + text + ": expected COMn=WHAT";
        return false;
    }
    int com = ParsePortName(text.substr(0, equals));
    std::string what = text.substr(equals + 1);
    if (com == 0) {
        *error = "--wire " + text + ": unknown port \"" + text.substr(0, equals) + "\" (COM1 to COM5)";
        return false;
    }
    Wire wire;
    wire.text = text;
    if (what.rfind("tty:", 0) == 0) {
        wire.kind = Wire::Kind::Tty;
        wire.ttyPath = what.substr(4);
        // A rate after the last comma, if what follows it is a number.
        const auto comma = wire.ttyPath.rfind(',');
        // The last comma starts a rate whatever follows it: tty:/dev/x,9600 gives /dev/x at 9600,
        // and tty:/dev/x,abc is refused rather than taken as a path. Without a comma ttyBaud stays
        // 0, which follows the UART.
        if (comma != std::string::npos) {
            const std::string rate = wire.ttyPath.substr(comma + 1);
            char* end = nullptr;
            const unsigned long baud = std::strtoul(rate.c_str(), &end, 10);
            // strtoul gives 0 for text without digits, which the range test refuses; *end catches
            // trailing letters, as in 9600x.
            if (rate.empty() || *end != '\0' || baud == 0 || baud > 4000000) {
                *error = "--wire " + text + ": bad rate \"" + rate + "\" (expected tty:PATH or tty:PATH,BAUD)";
                return false;
            }
            wire.ttyBaud = static_cast<unsigned>(baud);
            wire.ttyPath.resize(comma);
        }
        if (wire.ttyPath.empty()) {
            *error = "--wire " + text + ": no device path (expected tty:PATH[,BAUD])";
            return false;
        }
    } else if (what == "loopback") {
        wire.kind = Wire::Kind::Loopback;
    } else if (what == "none") {
        wire.kind = Wire::Kind::None;
    } else if (what == "pty") {
        wire.kind = Wire::Kind::Pty;
    } else if (what == "gps" || what.rfind("gps:", 0) == 0) {
        wire.kind = Wire::Kind::Gps;
        // Both gps and gps: have at most four characters and keep the default of 38400; in
        // gps:9600 the number starts at index 4.
        if (what.size() > 4) {
            char* end = nullptr;
            double baud = std::strtod(what.c_str() + 4, &end);
            // The rates a port of the handheld takes: a finite character time for the line.
            if (*end != '\0' || !(baud >= 1 && baud <= 4000000)) {
                *error = "--wire " + text + ": bad GPS rate \"" + what.substr(4) + "\" (1 to 4000000)";
                return false;
            }
            wire.gpsBaud = baud;
        }
    } else if (int partner = ParsePortName(what); partner != 0) {
        if (partner == com) {
            *error = "--wire " + text + ": a null-modem cable needs two different ports";
            return false;
        }
        wire.kind = Wire::Kind::NullModem;
        wire.partner = partner;
    } else {
        *error = "--wire " + text + ": unknown far end \"" + what +
                 "\" (loopback, COMm, pty, tty:PATH[,BAUD], gps[:BAUD] or none)";
        return false;
    }
    // A port may be named again only for the same cable: after COM1=COM2, COM2=COM1 finds the same
    // partners already entered and passes, while COM1=COM3 or COM2=loopback is wired twice.
    auto claim = [&](int port, const Wire& w) {
        auto existing = options->wires.find(port);
        if (existing != options->wires.end() &&
            !(existing->second.kind == Wire::Kind::NullModem && w.kind == Wire::Kind::NullModem &&
              existing->second.partner == w.partner)) {
            *error = "--wire " + text + ": COM" + std::to_string(port) + " is wired twice";
            return false;
        }
        options->wires[port] = w;
        return true;
    };
    if (!claim(com, wire)) return false;
    if (wire.kind == Wire::Kind::NullModem) {
        // The partner gets a mirrored entry, so a lookup by either port finds the cable: for
        // COM1=COM2 that is COM2 with partner 1.
        Wire back = wire;
        back.partner = com;
        if (!claim(wire.partner, back)) return false;
    }
    // The map already holds this wire by now, so com itself has to be skipped in the search.
    if (wire.kind == Wire::Kind::Gps) {
        for (const auto& [port, other] : options->wires) {
            if (port != com && other.kind == Wire::Kind::Gps) {
                *error = "--wire " + text + ": the handheld has one GPS receiver, already on COM" + std::to_string(port);
                return false;
            }
        }
    }
    return true;
}

bool ParseExpose(const std::string& text, ServeOptions* options, std::string* error) {
    auto equals = text.find('=');
    // Without '=' equals is npos and substr takes the whole text, so a bare COM3 is a port with
    // the default PortSettings.
    int com = ParsePortName(text.substr(0, equals));
    if (com == 0) {
        *error = "--expose " + text + ": unknown port \"" + text.substr(0, equals) + "\" (COM1 to COM5)";
        return false;
    }
    PortSettings settings;
    if (equals != std::string::npos) {
        std::string why;
        if (!ParsePortSettings(text.substr(equals + 1), &settings, &why)) {
            *error = "--expose " + text + ": " + why;
            return false;
        }
    }
    if (options->exposed.count(com) != 0) {
        *error = "--expose " + text + ": COM" + std::to_string(com) + " is exposed twice";
        return false;
    }
    options->exposed[com] = settings;
    return true;
}

}  // namespace

bool ParseVcdLimit(const std::string& value, std::uint64_t* limit, std::string* error) {
    const std::uint64_t bytes = sim::ParseByteSize(value);
    if (bytes < 4096) {
        *error = "--vcd-limit " + value + ": expected a size of at least 4K (e.g. 64M, 1G)";
        return false;
    }
    *limit = bytes;
    return true;
}

// Only records one option; whether --clock and --speed agree is left to ResolveClock(), as either
// can come first. Any option name but --clock is treated as --speed.
bool ParseClockOption(const std::string& option, const std::string& value, ClockChoice* choice, std::string* error) {
    if (option == "--clock") {
        auto mode = sim::ParseClockMode(value);
        if (!mode) {
            *error = "--clock " + value + ": expected virtual, real or free";
            return false;
        }
        choice->mode = mode;
        return true;
    }
    if (value == "max") {
        choice->speedMax = true;
        return true;
    }
    char* end = nullptr;
    double factor = std::strtod(value.c_str(), &end);
    // Intervals are converted by the factor both ways: its inverse must fit as well.
    if (value.empty() || *end != '\0' || !(factor >= 1e-6 && factor <= 1e6)) {
        *error = "--speed " + value + ": expected a factor from 0.000001 to 1000000, or max";
        return false;
    }
    choice->speed = factor;
    return true;
}

// A --speed decides the mode: max means virtual, a factor means real, and a --clock beside it may
// only say the same. So --speed 4 with --clock real gives Real at 4, --speed 4 with --clock free
// is refused, and no option at all gives the fallback at 1.
bool ResolveClock(const ClockChoice& choice, sim::ClockMode fallback, sim::ClockMode* mode, double* speed,
                  std::string* error) {
    *speed = choice.speed.value_or(1.0);
    if (choice.speedMax && choice.speed) {
        *error = "--speed given twice";
        return false;
    }
    if (choice.speedMax) {
        if (choice.mode && *choice.mode != sim::ClockMode::Virtual) {
            *error = std::string("--speed max is the virtual clock, not --clock ") + sim::ToString(*choice.mode);
            return false;
        }
        *mode = sim::ClockMode::Virtual;
        return true;
    }
    if (choice.speed) {
        if (choice.mode && *choice.mode != sim::ClockMode::Real) {
            *error = std::string("--speed FACTOR needs the real clock, not --clock ") + sim::ToString(*choice.mode);
            return false;
        }
        *mode = sim::ClockMode::Real;
        return true;
    }
    *mode = choice.mode.value_or(fallback);
    return true;
}

bool ParseServeOptions(int argc, char** argv, ServeOptions* options, std::string* error) {
    ClockChoice clock;
    for (int i = 0; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        auto equals = option.find('=');
        // Only the first '=' splits, so --wire=COM1=COM2 has the value COM1=COM2. An unknown name
        // before the '=' leaves inlineValue false, and the whole argument is then reported as an
        // unknown option.
        bool inlineValue = option.rfind("--", 0) == 0 && equals != std::string::npos &&
                           KnownOption(option.substr(0, equals));
        if (inlineValue) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        } else if (option.rfind("--", 0) == 0) {
            if (!KnownOption(option)) {
                *error = "unknown option " + option + " (try --help)";
                return false;
            }
            if (i + 1 >= argc) {
                *error = option + " needs a value (try --help)";
                return false;
            }
            // The next argument is taken as it stands, even when it begins with --; the increment
            // keeps the loop from reading it again as an option.
            value = argv[++i];
        } else {
            *error = "unexpected argument \"" + option + "\" (try --help)";
            return false;
        }
        if (option == "--registry") {
            options->registryFile = value;
        } else if (option == "--save-registry") {
            options->saveRegistryFile = value;
        } else if (option == "--wire") {
            if (!ParseWire(value, options, error)) return false;
        } else if (option == "--expose") {
            if (!ParseExpose(value, options, error)) return false;
        } else if (option == "--speed" || option == "--clock") {
            if (!ParseClockOption(option, value, &clock, error)) return false;
        } else if (option == "--pty-file") {
            options->ptyFile = value;
        } else if (option == "--trace") {
            if (ParsePortName(value) == 0) {
                *error = "--trace " + value + ": unknown port (COM1 to COM5)";
                return false;
            }
            options->tracePort = value;
        } else if (option == "--vcd") {
            if (value.empty()) {
                *error = "--vcd needs a file name";
                return false;
            }
            options->vcdFile = value;
        } else if (option == "--vcd-limit") {
            if (!ParseVcdLimit(value, &options->vcdLimit, error)) return false;
        } else if (option == "--status") {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            // NaN fails the first comparison and infinity the second. Zero is refused, as
            // statusSeconds is 0 when no --status is given.
            if (value.empty() || *end != '\0' || !(seconds >= 0.05) || seconds > 86400) {
                *error = "--status " + value + ": expected a number of seconds (0.05 to 86400)";
                return false;
            }
            options->statusSeconds = seconds;
        } else {
            *error = "unknown option " + option + " (try --help)";
            return false;
        }
    }
    if (!ResolveClock(clock, sim::ClockMode::Real, &options->clock, &options->speed, error)) return false;
    // Must wait until ResolveClock() has run: --speed max makes the clock virtual without any
    // --clock, and it may come after the --wire it rules out. A factor such as --speed 2 keeps the
    // real clock and passes.
    for (const auto& [com, wire] : options->wires) {
        if (wire.kind == Wire::Kind::Tty && options->clock != sim::ClockMode::Real) {
            *error = "--wire " + wire.text + ": a real serial device needs the real clock, not --clock " +
                     sim::ToString(options->clock);
            return false;
        }
    }
    return true;
}

}  // namespace tevo_sim
