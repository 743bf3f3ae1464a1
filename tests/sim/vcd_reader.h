// A small reader of Value Change Dumps for the tests, written apart from the writer: it parses the
// header (timescale, scopes, one-bit wires), the initial values and the changes, checks that time
// never goes back, and decodes an asynchronous serial line from a wire's edges.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace simtest {

struct VcdEdge {
    std::int64_t at;
    bool level;
};

struct VcdWireData {
    std::string scope;
    std::string name;
    bool initial = false;
    bool hasInitial = false;
    std::vector<VcdEdge> changes;  // as written, in file order

    // The level at time t (after every change at or before t).
    bool LevelAt(std::int64_t t) const {
        bool level = initial;
        for (const VcdEdge& e : changes) {
            if (e.at > t) break;
            level = e.level;
        }
        return level;
    }
};

struct VcdFile {
    std::string timescale;
    std::vector<std::string> scopes;   // in file order
    std::map<std::string, VcdWireData> wires;  // by wire name
    std::vector<std::string> comments; // bodies of every $comment
    std::int64_t start = -1;           // the $dumpvars time
    std::int64_t end = -1;             // the last time stamp
    std::string error;                 // what did not parse, or time going back

    const VcdWireData* Wire(const std::string& name) const {
        auto it = wires.find(name);
        return it == wires.end() ? nullptr : &it->second;
    }
};

inline VcdFile ReadVcd(const std::string& path) {
    VcdFile vcd;
    std::ifstream in(path);
    if (!in) {
        vcd.error = "cannot open " + path;
        return vcd;
    }
    std::map<std::string, std::string> nameOf;  // code → wire name
    std::vector<std::string> scopeStack;
    std::string token;
    bool definitions = true, inDumpvars = false;
    std::int64_t now = -1;
    auto readUntilEnd = [&](std::vector<std::string>* words) {
        std::string w;
        while (in >> w && w != "$end") words->push_back(w);
        return w == "$end";
    };
    while (in >> token) {
        if (token == "$comment" || token == "$date" || token == "$version" || token == "$timescale") {
            std::vector<std::string> words;
            if (!readUntilEnd(&words)) {
                vcd.error = token + " without $end";
                return vcd;
            }
            std::string text;
            for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
            if (token == "$comment") vcd.comments.push_back(text);
            if (token == "$timescale") vcd.timescale = text;
        } else if (token == "$scope") {
            std::vector<std::string> words;
            readUntilEnd(&words);
            if (words.size() != 2) {
                vcd.error = "bad $scope";
                return vcd;
            }
            scopeStack.push_back(words[1]);
            vcd.scopes.push_back(words[1]);
        } else if (token == "$upscope") {
            std::vector<std::string> words;
            readUntilEnd(&words);
            if (scopeStack.empty()) {
                vcd.error = "$upscope without $scope";
                return vcd;
            }
            scopeStack.pop_back();
        } else if (token == "$var") {
            std::vector<std::string> words;
            readUntilEnd(&words);
            if (words.size() != 4 || words[0] != "wire" || words[1] != "1") {
                vcd.error = "unexpected $var";
                return vcd;
            }
            if (vcd.wires.count(words[3]) != 0) {
                vcd.error = "wire " + words[3] + " declared twice";
                return vcd;
            }
            nameOf[words[2]] = words[3];
            VcdWireData wire;
            wire.scope = scopeStack.empty() ? "" : scopeStack.back();
            wire.name = words[3];
            vcd.wires[words[3]] = wire;
        } else if (token == "$enddefinitions") {
            std::vector<std::string> words;
            readUntilEnd(&words);
            definitions = false;
        } else if (token == "$dumpvars") {
            inDumpvars = true;
            vcd.start = now;
        } else if (token == "$end" && inDumpvars) {
            inDumpvars = false;
        } else if (token[0] == '#') {
            if (definitions) {
                vcd.error = "time stamp before $enddefinitions";
                return vcd;
            }
            const std::int64_t t = std::stoll(token.substr(1));
            if (t < now) {
                vcd.error = "time goes back from " + std::to_string(now) + " to " + std::to_string(t);
                return vcd;
            }
            now = t;
            vcd.end = t;
        } else if (token[0] == '0' || token[0] == '1') {
            auto it = nameOf.find(token.substr(1));
            if (it == nameOf.end() || now < 0) {
                vcd.error = "change of an unknown wire or before any time: " + token;
                return vcd;
            }
            VcdWireData& wire = vcd.wires[it->second];
            const bool level = token[0] == '1';
            if (inDumpvars) {
                wire.initial = level;
                wire.hasInitial = true;
            } else {
                wire.changes.push_back({now, level});
            }
        } else {
            vcd.error = "unexpected token " + token;
            return vcd;
        }
    }
    if (definitions) vcd.error = "no $enddefinitions";
    return vcd;
}

// One frame decoded from a line's edges.
struct DecodedFrame {
    std::int64_t start;   // the start bit's falling edge
    unsigned value;       // data bits
    bool parityBit = false;
    bool stopOk = true;
};

struct DecodedLine {
    std::vector<DecodedFrame> frames;
    // The largest distance of any edge inside a frame from its nominal bit boundary
    // (start + k × bit time), in nanoseconds.
    double worstEdgeErrorNs = 0;
    std::string error;

    std::string Bytes() const {
        std::string bytes;
        for (const DecodedFrame& f : frames) bytes.push_back(static_cast<char>(f.value));
        return bytes;
    }
};

// Decodes an idle-high line at `baud` with the frame format given (data bits, parity bit present,
// stop bits), sampling each bit in its middle, as a UART receiver would.
inline DecodedLine DecodeUart(const VcdWireData& wire, double baud, unsigned dataBits = 8, bool parity = false,
                              double stopBits = 1) {
    DecodedLine out;
    const double bit = 1e9 / baud;
    const unsigned frameBits = 1 + dataBits + (parity ? 1 : 0);
    const auto& edges = wire.changes;
    std::size_t i = 0;
    bool level = wire.initial;
    while (i < edges.size()) {
        // Next falling edge from mark.
        if (!(level && !edges[i].level)) {
            level = edges[i].level;
            ++i;
            continue;
        }
        DecodedFrame f{edges[i].at, 0};
        const double frameEnd = static_cast<double>(f.start) + (frameBits + stopBits) * bit;
        for (unsigned k = 0; k < dataBits; ++k)
            if (wire.LevelAt(f.start + static_cast<std::int64_t>((1.5 + k) * bit))) f.value |= 1u << k;
        if (parity) f.parityBit = wire.LevelAt(f.start + static_cast<std::int64_t>((1.5 + dataBits) * bit));
        f.stopOk = wire.LevelAt(f.start + static_cast<std::int64_t>((frameBits + 0.5) * bit));
        // Every edge up to the frame's end (the next frame's start edge excluded) sits on a boundary.
        level = false;
        ++i;
        while (i < edges.size() && static_cast<double>(edges[i].at) < frameEnd - bit / 4) {
            const double offset = static_cast<double>(edges[i].at - f.start) / bit;
            const double error = std::fabs(offset - std::round(offset)) * bit;
            if (error > out.worstEdgeErrorNs) out.worstEdgeErrorNs = error;
            level = edges[i].level;
            ++i;
        }
        if (!level && i < edges.size() && static_cast<double>(edges[i].at) < frameEnd + bit / 4 && edges[i].level) {
            // The return to mark at the end of a frame whose stop bit was space.
            level = true;
            ++i;
        }
        out.frames.push_back(f);
    }
    return out;
}

}  // namespace simtest
