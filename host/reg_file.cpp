// .reg text: an optional "REGEDIT4" header, [ROOT\path] and [-ROOT\path] sections, and value
// lines "Name"=... or @=... with the forms "text", dword:, multi_sz:, hex: and hex(N):, a
// trailing backslash continuing a list on the next line, "Name"=- deleting a value and ';'
// comments. Saving picks the readable form only when it gives back the exact bytes, and hex(N)
// otherwise, so every value survives a round trip.
#include "host/reg_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/registry_tree.h"
#include "host/strings_util.h"

namespace host {
namespace {

using reg::Key;

// One step of a parsed file, carried out later by Apply in file order. Section steps fill root and
// path; value steps leave both empty and act on the key of the latest section. type and data
// matter to SetValue alone. kind has no default, so whoever builds an Op must set it before
// pushing it.
struct Op {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    HKEY root = nullptr;
    std::vector<std::u16string> path;
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Thrown by Fail and caught in Run, so it does not leave the parser. line counts from 1.
struct ParseError {
    std::size_t line;
    std::string reason;
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Returns a narrower view of the same characters and copies nothing. '\r' is stripped too, so
// files with CRLF line ends parse like those with plain LF.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Gives 0 to 15, or -1 for any other character, which lets the callers use it as the "is this a
// digit" test as well.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns text into a list of steps without touching the registry. cur_ is the cursor: a helper
// takes what it recognises off the front and leaves the rest for the next one. The lines are views
// into the caller's text, which must outlive the parser.
class Parser {
public:
    Parser(std::string_view text) {
        std::size_t start = 0;
        // A newline at the very end adds no extra line: "a\nb\n" gives two lines, and empty text
        // gives none.
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            if (nl == std::string_view::npos) nl = text.size();
            lines_.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
    }

    // On failure *ops still holds the steps parsed before the error, so the caller must not apply
    // them.
    bool Run(std::vector<Op>* ops, ParseError* error) {
        try {
            Parse(ops);
            return true;
        } catch (const ParseError& e) {
            *error = e;
            return false;
        }
    }

private:
    std::vector<std::string_view> lines_;
    std::size_t lineIndex_ = 0;  // current line (0-based)
    std::string_view cur_;       // rest of the current line
    // Set by the first section and never cleared; ParseValue refuses a value before that, because
    // Apply would have no key to put it in.
    bool haveKey_ = false;
    // Whether the latest section was a [-...] one. Such a section leaves Apply without a current
    // key, so values under it are refused.
    bool deletedSection_ = false;

    // Uses the line the cursor is on now. Inside a continued list that is the continuation line
    // holding the mistake, not the line where the value began.
    [[noreturn]] void Fail(const std::string& reason) { throw ParseError{lineIndex_ + 1, reason}; }

    void Parse(std::vector<Op>* ops) {
        bool first = true;
        // The index is a member because SkipListSpace moves it on while a value is parsed; the
        // increment here then resumes after the last line the value used up.
        for (lineIndex_ = 0; lineIndex_ < lines_.size(); ++lineIndex_) {
            std::string_view line = lines_[lineIndex_];
            // A UTF-8 byte order mark would otherwise hide the '[' or the header and make the
            // first line an error.
            if (lineIndex_ == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
            line = Trim(line);
            if (line.empty() || line[0] == ';') continue;
            // The header counts only as the first line that is neither blank nor a comment.
            // Further down, the same words fall through to the "unexpected text" error.
            if (first && (line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00")) {
                first = false;
                continue;
            }
            first = false;
            cur_ = line;
            if (line[0] == '[') {
                ParseSection(ops);
            } else if (line[0] == '"' || line[0] == '@') {
                ParseValue(ops);
            } else {
                Fail("unexpected text '" + std::string(line.substr(0, 40)) + "'");
            }
        }
    }

    // Must be called while the text's own line is current, since a decoding failure is reported
    // through Fail.
    std::u16string Text(std::string_view utf8) {
        std::u16string out;
        if (!DecodeUtf8(utf8, &out)) Fail("malformed UTF-8");
        return out;
    }

    void ParseSection(std::vector<Op>* ops) {
        // The section ends at the first ']' followed by nothing but a comment (key names may
        // hold ']').
        std::size_t close = std::string_view::npos;
        // For [HKLM\a]b] the first ']' is followed by "b]" and is passed over, so the second one
        // closes the section and the key is named "a]b".
        for (std::size_t at = cur_.find(']'); at != std::string_view::npos; at = cur_.find(']', at + 1)) {
            std::string_view rest = Trim(cur_.substr(at + 1));
            if (rest.empty() || rest[0] == ';') {
                close = at;
                break;
            }
        }
        if (close == std::string_view::npos) {
            Fail(cur_.find(']') == std::string_view::npos ? "missing ']' in key section"
                                                          : "unexpected text after key section");
        }
        // From [-HKLM\a\b] this takes "-HKLM\a\b"; with the '-' removed, the root name is "HKLM"
        // and the path "a\b". Without a backslash the root name is all that is left and the path
        // stays empty.
        std::string_view inside = cur_.substr(1, close - 1);
        bool del = !inside.empty() && inside[0] == '-';
        if (del) inside.remove_prefix(1);
        std::size_t slash = inside.find('\\');
        std::string_view rootName = inside.substr(0, slash);
        HKEY root = nullptr;
        for (const auto& r : reg::Roots()) {
            // Either the long or the short root name will do, but unlike key names it must match
            // in case.
            if (rootName == r.name || rootName == r.shortName) root = r.handle;
        }
        if (root == nullptr) Fail("unknown root key '" + std::string(rootName) + "'");
        Op op;
        op.kind = del ? Op::DeleteKey : Op::CreateKey;
        op.root = root;
        if (slash != std::string_view::npos) {
            std::u16string path = Text(inside.substr(slash + 1));
            // SplitPath forgives one leading backslash, which here would let HKLM\\a pass as
            // HKLM\a, hence the extra test on path[0]. One trailing backslash is accepted.
            if (path.empty() || !reg::SplitPath(path, &op.path) || path[0] == u'\\') Fail("empty key name in path");
        }
        if (del && op.path.empty()) Fail("a root key cannot be deleted");
        haveKey_ = true;
        deletedSection_ = del;
        ops->push_back(std::move(op));
    }

    // A quoted string at cur_[0] with \\ and \" escapes; leaves cur_ after the closing quote.
    std::string QuotedString() {
        std::string out;
        // Starts behind the opening quote. Only the current line is searched, so a string cannot
        // run over a line end.
        std::size_t i = 1;
        for (;; ++i) {
            if (i >= cur_.size()) Fail("unterminated string");
            char c = cur_[i];
            if (c == '"') break;
            if (c == '\\') {
                if (i + 1 >= cur_.size()) Fail("unterminated string");
                // Steps over the escaped character as well, so that an escaped quote is not taken
                // for the closing one: "a\"b" reads as a"b.
                char e = cur_[++i];
                if (e != '\\' && e != '"') Fail(std::string("unknown escape '\\") + e + "' in string");
                out.push_back(e);
            } else {
                out.push_back(c);
            }
        }
        cur_.remove_prefix(i + 1);
        return out;
    }

    void SkipSpace() {
        while (!cur_.empty() && IsSpace(cur_.front())) cur_.remove_prefix(1);
    }

    // Inside a list: whitespace, and a trailing backslash that continues on the next line.
    void SkipListSpace() {
        for (;;) {
            SkipSpace();
            if (cur_.size() == 1 && cur_[0] == '\\') {
                if (lineIndex_ + 1 >= lines_.size()) Fail("continuation at the end of the file");
                // Moving lineIndex_ along with cur_ keeps error lines right and stops Parse from
                // reading the continuation line again as a line of its own.
                ++lineIndex_;
                cur_ = Trim(lines_[lineIndex_]);
                continue;
            }
            if (!cur_.empty() && cur_[0] == '\\' && Trim(cur_.substr(1)).empty()) {
                cur_ = "\\";
                continue;
            }
            return;
        }
    }

    // Only a comment may follow a value. After a continued list this checks the rest of the last
    // line read.
    void EndOfValue() {
        SkipSpace();
        if (!cur_.empty() && cur_[0] != ';') Fail("unexpected text after value: '" + std::string(cur_.substr(0, 40)) + "'");
    }

    // Leaves cur_ untouched when the prefix does not match, so ParseData can try one form after
    // another.
    bool Consume(std::string_view prefix) {
        if (cur_.substr(0, prefix.size()) != prefix) return false;
        cur_.remove_prefix(prefix.size());
        return true;
    }

    std::vector<BYTE> HexList() {
        std::vector<BYTE> data;
        SkipListSpace();
        // Nothing after the colon is a valid value of zero bytes. Once a byte and a comma have
        // been read, another byte must follow.
        if (cur_.empty() || cur_[0] == ';') return data;
        for (;;) {
            SkipListSpace();
            int hi = cur_.empty() ? -1 : HexDigit(cur_[0]);
            if (hi < 0) Fail("expected a hex byte");
            int value = hi;
            cur_.remove_prefix(1);
            // The second digit is optional: "1,2f" gives the bytes 01 and 2f. A third digit is
            // refused below rather than read as the start of another byte.
            if (!cur_.empty() && HexDigit(cur_[0]) >= 0) {
                value = value * 16 + HexDigit(cur_[0]);
                cur_.remove_prefix(1);
            }
            if (!cur_.empty() && HexDigit(cur_[0]) >= 0) Fail("hex byte longer than two digits");
            data.push_back(static_cast<BYTE>(value));
            SkipListSpace();
            if (cur_.empty() || cur_[0] != ',') break;
            cur_.remove_prefix(1);
        }
        return data;
    }

    void ParseValue(std::vector<Op>* ops) {
        // These two checks are what allows Apply to use its current key without testing it for
        // null.
        if (!haveKey_) Fail("value outside a key section");
        if (deletedSection_) Fail("value in a deleted key section");
        Op op;
        if (cur_[0] == '@') {
            cur_.remove_prefix(1);
        } else {
            // A name written as "" comes out empty and so means the same default value as '@'.
            op.name = Text(QuotedString());
        }
        SkipSpace();
        if (!Consume("=")) Fail("expected '=' after value name");
        SkipSpace();
        // The data forms start with a quote or a letter, so a '-' here can only mean deletion.
        if (Consume("-")) {
            op.kind = Op::DeleteValue;
        } else {
            op.kind = Op::SetValue;
            ParseData(&op);
        }
        EndOfValue();
        ops->push_back(std::move(op));
    }

    void ParseData(Op* op) {
        if (!cur_.empty() && cur_[0] == '"') {
            op->type = REG_SZ;
            op->data = EncodeString(Text(QuotedString()));
        } else if (Consume("dword:")) {
            std::size_t n = 0;
            DWORD value = 0;
            // More than eight digits would wrap value, but n counts them all, leading zeros
            // included, and the check below then refuses the number.
            while (n < cur_.size() && HexDigit(cur_[n]) >= 0) {
                value = value * 16 + static_cast<DWORD>(HexDigit(cur_[n]));
                ++n;
            }
            if (n == 0 || n > 8) Fail("dword needs 1 to 8 hex digits");
            cur_.remove_prefix(n);
            op->type = REG_DWORD;
            // Stored low byte first: dword:1f becomes 1f 00 00 00.
            op->data = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                        static_cast<BYTE>(value >> 24)};
        } else if (Consume("multi_sz:")) {
            std::vector<std::u16string> strings;
            SkipListSpace();
            if (!cur_.empty() && cur_[0] != ';') {
                for (;;) {
                    SkipListSpace();
                    if (cur_.empty() || cur_[0] != '"') Fail("expected a quoted string in multi_sz");
                    strings.push_back(Text(QuotedString()));
                    SkipListSpace();
                    if (cur_.empty() || cur_[0] != ',') break;
                    cur_.remove_prefix(1);
                }
            }
            op->type = REG_MULTI_SZ;
            op->data = EncodeMultiString(strings);
            if (strings.empty()) op->data.resize(2);  // just the terminator
        } else if (Consume("hex:")) {
            op->type = REG_BINARY;
            op->data = HexList();
        } else if (Consume("hex(")) {
            std::size_t n = 0;
            DWORD type = 0;
            while (n < cur_.size() && HexDigit(cur_[n]) >= 0) {
                type = type * 16 + static_cast<DWORD>(HexDigit(cur_[n]));
                ++n;
            }
            if (n == 0 || n > 8) Fail("hex(N) needs a hex type number");
            cur_.remove_prefix(n);
            if (!Consume("):")) Fail("expected '):' after hex(N");
            op->type = type;
            op->data = HexList();
        } else {
            Fail("unknown value data '" + std::string(cur_.substr(0, 40)) + "'");
        }
    }
};

// Holds the lock for the whole list, so other threads see either none or all of the file's
// changes. Sections are merged into what exists: values the file does not mention stay as they
// are.
void Apply(const std::vector<Op>& ops) {
    sim::MutexLock lock(reg::Lock());
    std::shared_ptr<Key> current;
    for (const Op& op : ops) {
        switch (op.kind) {
        case Op::CreateKey:
            current = reg::Walk(reg::RootKey(op.root), op.path, true);
            break;
        case Op::DeleteKey:
            // The result is ignored on purpose: deleting a key that is not there is no error, just
            // as with a missing value below.
            reg::DeleteKeyAt(reg::RootKey(op.root), op.path);
            current.reset();
            break;
        case Op::SetValue:
            reg::SetValue(*current, op.name, op.type, op.data);
            break;
        case Op::DeleteValue:
            current->values.erase(reg::Fold(op.name));
            break;
        }
    }
}

// ---- saving ----

std::u16string Units(const std::vector<BYTE>& data) {
    std::u16string out;
    // Joins two bytes, low byte first. An odd last byte would be dropped, so both callers check
    // for an even size beforehand.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return out;
}

// Text that a quoted string carries through unchanged: printable, no lone surrogates.
bool Printable(const std::u16string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate counts only with a low one right behind it, and the pair is then
            // skipped as one character. A lone half has no valid UTF-8 form and could not be read
            // back.
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// The reverse of QuotedString. Working on single bytes is enough, as the bytes of a multi-byte
// UTF-8 character are never equal to '\' or '"'.
std::string Quote(const std::u16string& s) {
    std::string out = "\"";
    for (char c : Utf8(s)) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Decides whether the quoted form gives back these very bytes. *text is set only on success.
bool AsString(const std::vector<BYTE>& data, std::u16string* text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string units = Units(data);
    units.pop_back();
    if (!Printable(units)) return false;
    // The last unit was dropped without a look at it. Encoding again appends a zero unit, so data
    // that did not end in one differs here and goes out as hex.
    if (EncodeString(units) != data) return false;
    *text = units;
    return true;
}

// Like AsString, for lists. Unlike there, *strings may be left partly filled when the result is
// false.
bool AsMultiString(const std::vector<BYTE>& data, std::vector<std::u16string>* strings) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string units = Units(data);
    if (units.back() != 0) return false;
    strings->clear();
    if (units.size() > 1) {
        std::size_t start = 0;
        // Takes off the zero that ends the list; what remains must be strings that each end in
        // their own zero. The units a 0 b 0 0 give "a" and "b", while a 0 b 0 lacks one and is
        // refused.
        units.pop_back();
        while (start < units.size()) {
            std::size_t nul = units.find(u'\0', start);
            if (nul == std::u16string::npos) return false;
            strings->push_back(units.substr(start, nul - start));
            start = nul + 1;
        }
    }
    for (const auto& s : *strings) {
        if (!Printable(s)) return false;
    }
    std::vector<BYTE> again = EncodeMultiString(*strings);
    if (strings->empty()) again.resize(2);
    return again == data;
}

// column is the length of the line written so far, so the first row leaves room for the name and
// the type prefix.
void WriteHex(std::string& out, std::size_t column, const std::vector<BYTE>& data) {
    char buf[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out += ',';
            ++column;
            // Breaks only after a comma, where HexList accepts a continuation. A full continued
            // row holds 25 bytes: 2 columns of indent plus 25 times 3 gives 77, which is past 76.
            if (column > 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
        column += 2;
    }
}

// Tries the readable form for the type first and falls through to hex when the data does not fit
// it, for example a REG_DWORD that is not four bytes long.
void WriteValue(std::string& out, const reg::Value& v) {
    std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
    line += '=';
    std::u16string text;
    std::vector<std::u16string> strings;
    if (v.type == REG_SZ && AsString(v.data, &text)) {
        out += line + Quote(text) + "\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        // The top byte is widened to DWORD before the shift, because as a plain int a byte of 0x80
        // or more would be shifted into the sign bit.
        DWORD value = static_cast<DWORD>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16)) |
                      (static_cast<DWORD>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", value);
        out += line + buf + "\n";
        return;
    }
    if (v.type == REG_MULTI_SZ && AsMultiString(v.data, &strings)) {
        line += "multi_sz:";
        for (std::size_t i = 0; i < strings.size(); ++i) {
            if (i > 0) line += ',';
            line += Quote(strings[i]);
        }
        out += line + "\n";
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf;
    }
    out += line;
    WriteHex(out, line.size(), v.data);
    out += "\n";
}

void WriteKey(std::string& out, const Key& key, const std::string& path, bool isRoot) TEVO_REQUIRES(reg::Lock()) {
    // A key without values still gets its section, or it would be lost on loading. Only a root
    // with no values is left out, since roots exist anyway.
    if (!isRoot || !key.values.empty()) {
        out += "\n[" + path + "]\n";
        for (const auto& [folded, value] : key.values) WriteValue(out, value);
    }
    // The path is built from the stored name, which keeps its upper and lower case; the folded
    // name only sets the order.
    for (const auto& [folded, child] : key.children) WriteKey(out, *child, path + "\\" + Utf8(child->name), false);
}

}  // namespace

bool LoadRegText(std::string_view text, const std::string& sourceName, std::string* error) {
    std::vector<Op> ops;
    ParseError e;
    // The whole text is parsed before Apply runs, which is what keeps a bad file from being
    // applied in part.
    if (!Parser(text).Run(&ops, &e)) {
        if (error != nullptr) *error = sourceName + ":" + std::to_string(e.line) + ": " + e.reason;
        return false;
    }
    Apply(ops);
    return true;
}

bool LoadRegFile(const std::string& path, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (error != nullptr)
            *error = path + ":0: " + (std::filesystem::exists(path, ec) ? "not a regular file" : "no such file");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) *error = path + ":0: cannot open the file";
        return false;
    }
    std::ostringstream text;
    // An empty file sets the fail bit on this stream, but str() still returns an empty string,
    // which loads as a file with no steps.
    text << in.rdbuf();
    return LoadRegText(text.str(), path, error);
}

std::string SaveRegText() {
    std::string out = "REGEDIT4\n";
    sim::MutexLock lock(reg::Lock());
    for (const auto& r : reg::Roots()) WriteKey(out, *reg::RootKey(r.handle), r.name, true);
    return out;
}

bool SaveRegFile(const std::string& path, std::string* error) {
    // The text is complete and the registry lock released before the file is opened, so slow file
    // output does not hold up other threads.
    std::string text = SaveRegText();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    if (!out) {
        if (error != nullptr) *error = path + ": cannot write the file";
        return false;
    }
    return true;
}

}  // namespace host
