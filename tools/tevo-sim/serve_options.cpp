/*
 * Turns the arguments after "serve" into a ServeOptions, stopping at the first mistake with a
 * one-line message. ParseServeOptions splits each argument into an option and its value, and
 * passes --wire and --expose values to their own parsers. Those also check the new entry against
 * the ones already stored, so conflicts between repeated options are found here, before any port
 * is touched. After a failure the options may be partly filled and should not be used.
 */
#include "serve_options.h"

#include <cstdlib>
#include <cstring>

#include "handheld_session.h"

namespace tevo_sim {

namespace {

// This list has to match the branches in ParseServeOptions. An option missing here is rejected
// before it reaches its branch.
bool KnownOption(const std::string& option) {
    for (const char* known : {"--registry", "--save-registry", "--wire", "--expose", "--speed", "--pty-file", "--trace"})
        if (option == known) return true;
    return false;
}

// Parses COMn=WHAT. The fixed words are tried first, and whatever remains must be a port name,
// which means a null-modem cable to that port. ParsePortName gives 0 for a name it does not know.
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
    if (what == "loopback") {
        wire.kind = Wire::Kind::Loopback;
    } else if (what == "none") {
        wire.kind = Wire::Kind::None;
    } else if (what == "pty") {
        wire.kind = Wire::Kind::Pty;
    } else if (what == "gps" || what.rfind("gps:", 0) == 0) {
        wire.kind = Wire::Kind::Gps;
        // Longer than "gps:" means a rate follows: "gps:9600" gives 9600, while "gps" and "gps:"
        // keep the default 38400. Trailing characters, as in "gps:9600x", are refused.
        if (what.size() > 4) {
            char* end = nullptr;
            double baud = std::strtod(what.c_str() + 4, &end);
            if (*end != '\0' || baud <= 0) {
                *error = "--wire " + text + ": bad GPS rate \"" + what.substr(4) + "\"";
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
        *error = "--wire " + text + ": unknown far end \"" + what + "\" (loopback, COMm, pty, gps[:BAUD] or none)";
        return false;
    }
    // Enters a wire for a port unless the port is taken. Stating the same cable again is allowed:
    // after COM1=COM3, COM3=COM1 finds partner 1 already stored and passes, but COM1=COM2 fails
    // because port 1 already has partner 3.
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
    // The cable is stored under the partner as well, so a later option for that port is seen as a
    // conflict.
    if (wire.kind == Wire::Kind::NullModem) {
        Wire back = wire;
        back.partner = com;
        if (!claim(wire.partner, back)) return false;
    }
    // The new wire is already in the map, so its own port is skipped while looking for another GPS
    // entry.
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

// Parses COMn with optional settings after "=". Without "=", find returns npos, substr yields the
// whole text as the port name, and the default PortSettings apply.
bool ParseExpose(const std::string& text, ServeOptions* options, std::string* error) {
    auto equals = text.find('=');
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

bool ParseServeOptions(int argc, char** argv, ServeOptions* options, std::string* error) {
    for (int i = 0; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        auto equals = option.find('=');
        // Accepts --option=value by splitting at the first "=", so --wire=COM1=pty yields the
        // value "COM1=pty". The part before it must be a known option; otherwise the whole
        // argument falls through and is reported as unknown.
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
            // Takes the next argument whatever it looks like and advances i, so the loop does not
            // parse it again as an option.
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
        } else if (option == "--speed") {
            if (value == "max") {
                options->speed = 0;
            } else {
                char* end = nullptr;
                double factor = std::strtod(value.c_str(), &end);
                // The value 0 means max in ServeOptions, so a typed 0 is refused here. The negated
                // comparison also refuses NaN, and "2x" fails because parsing stops at the x.
                if (value.empty() || *end != '\0' || !(factor > 0)) {
                    *error = "--speed " + value + ": expected a factor above 0 or max";
                    return false;
                }
                options->speed = factor;
            }
        } else if (option == "--pty-file") {
            options->ptyFile = value;
        } else if (option == "--trace") {
            // The lookup serves purely as a check; the name itself is stored, not its number.
            if (ParsePortName(value) == 0) {
                *error = "--trace " + value + ": unknown port (COM1 to COM5)";
                return false;
            }
            options->tracePort = value;
        } else {
            *error = "unknown option " + option + " (try --help)";
            return false;
        }
    }
    return true;
}

}  // namespace tevo_sim
