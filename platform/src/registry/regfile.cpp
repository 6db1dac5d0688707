// Loader for the CE .reg text format.
//
//   REGEDIT4                                   (optional header line)
//   ; comment                                   (also after a value, outside quotes)
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\RDO]   creates the key (HKLM, HKCU, HKCR too)
//   [-HKEY_LOCAL_MACHINE\Drivers\Old]          deletes the key and all below it
//   "Name"="text"     @="default value"        REG_SZ; \" and \\ inside quotes
//   "Name"=dword:1F                            REG_DWORD, hexadecimal, 1 to 8 digits
//   "Name"=hex:01,ff,...                        REG_BINARY; hex(N): gives type N;
//                                               a line may end in \ to continue
//   "Name"=multi_sz:"a","b"                     REG_MULTI_SZ
//   "Name"=-                                    deletes the value
//
// The whole text is parsed first; only when every line is good are the changes applied,
// at once under the registry lock. An error names the line and what is wrong with it.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/registry.h"
#include "registry/registry_store.h"

namespace host {
namespace {

using detail::RegNode;

// One change to the registry, complete in itself: it carries root and full path, so ApplyLocked
// needs no notion of sections. valueName counts only for SetValue and DeleteValue, type and data
// only for SetValue.
struct Op {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    HKEY root;
    std::vector<std::u16string> path;
    // Empty for the default value: @ and a quoted empty name give the same op.
    std::u16string valueName;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

// Not derived from std::exception, so LoadRegText needs a handler of its own for it. The line
// number counts from 1 and is that of the first physical line of a continued one.
struct ParseError {
    int line;
    std::string what;
};

// Strips blanks and tabs only; Parse has already taken off the '\r' of a CRLF line. Text of
// nothing but blanks gives an empty string.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool IEquals(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        // std::tolower is undefined for negative values, which a plain char holding a UTF-8 byte
        // may have, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool IStartsWith(const std::string& s, size_t at, const char* prefix) {
    size_t n = std::strlen(prefix);
    // Also keeps substr below from throwing, which it does when `at` lies past the end.
    if (s.size() < at + n) return false;
    return IEquals(s.substr(at, n), prefix);
}

// Returns nullptr for an unknown name, which ParseKeyLine turns into an error.
HKEY RootByName(const std::string& name) {
    if (IEquals(name, "HKEY_LOCAL_MACHINE") || IEquals(name, "HKLM")) return HKEY_LOCAL_MACHINE;
    if (IEquals(name, "HKEY_CURRENT_USER") || IEquals(name, "HKCU")) return HKEY_CURRENT_USER;
    if (IEquals(name, "HKEY_CLASSES_ROOT") || IEquals(name, "HKCR")) return HKEY_CLASSES_ROOT;
    return nullptr;
}

// UTF-8 to UTF-16, refusing malformed input (so a bad file never stores mangled text).
bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
    // After a false return, out may hold the characters decoded before the bad one; callers must
    // not use it.
    out->clear();
    for (size_t i = 0; i < in.size();) {
        // The lead byte gives the top bits and the number of bytes to follow, each adding six
        // bits. E2 82 AC: cp starts as 2 with extra 2, becomes 0x82, then 0x20AC.
        unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            // A continuation byte (80 to BF) where a character should start, or F8 and above.
            return false;
        }
        if (extra > 0 && i + static_cast<size_t>(extra) >= in.size()) return false;  // cut short
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs each length, indexed by extra. A smaller one is an
        // overlong form, such as C0 80 for 0, and is refused, as are lone surrogates and anything
        // above 0x10FFFF.
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Beyond 16 bits a surrogate pair is needed. 0x1F600 less 0x10000 is 0xF600: its upper
        // bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += 1 + extra;
    }
    return true;
}

// The caller must have checked c with isxdigit; any other character gives a meaningless number.
// 'F' becomes 'f' - 'a' + 10 = 15.
unsigned HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// A cursor over one logical line. Take and TakeWord move past their text only on a match, so a
// caller can try one form after another; the reading methods throw through Fail instead. It keeps
// a reference to the line, which must outlive it.
class Parser {
public:
    Parser(const std::string& line, int lineNo) : s_(line), line_(lineNo) {}

    [[noreturn]] void Fail(const std::string& what) const { throw ParseError{line_, what}; }

    void SkipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    // A ';' ends the line as a comment does. One inside quotes is not mistaken for it, because
    // Quoted has consumed the whole string by then. When this returns false, pos_ is on a
    // character that exists.
    bool AtEnd() {
        SkipSpace();
        return pos_ >= s_.size() || s_[pos_] == ';';
    }
    void ExpectEnd() {
        if (!AtEnd()) Fail("unexpected text after the value: '" + s_.substr(pos_) + "'");
    }
    bool Take(char c) {
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool TakeWord(const char* w) {
        SkipSpace();
        if (!IStartsWith(s_, pos_, w)) return false;
        pos_ += std::strlen(w);
        return true;
    }

    // A double-quoted string with \" and \\ escapes, as UTF-16.
    std::u16string Quoted() {
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '"') Fail("expected a quoted string");
        ++pos_;
        std::string raw;
        for (;;) {
            if (pos_ >= s_.size()) Fail("unterminated quoted string");
            char c = s_[pos_++];
            if (c == '"') break;
            if (c == '\\') {
                if (pos_ >= s_.size()) Fail("unterminated quoted string");
                char e = s_[pos_++];
                if (e != '"' && e != '\\') Fail(std::string("unknown escape '\\") + e + "' in a string");
                raw.push_back(e);
                continue;
            }
            raw.push_back(c);
        }
        std::u16string out;
        if (!Utf8ToUtf16(raw, &out)) Fail("string is not valid UTF-8");
        return out;
    }

    DWORD Dword() {
        SkipSpace();
        size_t start = pos_;
        uint64_t v = 0;
        while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
            v = v * 16 + HexDigit(s_[pos_]);
            ++pos_;
            // Tested after every digit, so the ninth stops the loop and v cannot overflow however
            // long the run is.
            if (pos_ - start > 8) Fail("dword value has more than 8 hex digits");
        }
        if (pos_ == start) Fail("dword value needs 1 to 8 hex digits");
        return static_cast<DWORD>(v);
    }

    // Nothing after the colon is a valid, empty value. After a comma another byte must follow, so
    // "01," fails while "1,ff" gives the bytes 01 and FF.
    std::vector<uint8_t> HexBytes() {
        std::vector<uint8_t> out;
        if (AtEnd()) return out;
        for (;;) {
            SkipSpace();
            size_t start = pos_;
            while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            if (pos_ == start || pos_ - start > 2)
                Fail("hex bytes must be one or two hex digits each, comma-separated");
            out.push_back(static_cast<uint8_t>(std::stoul(s_.substr(start, pos_ - start), nullptr, 16)));
            if (!Take(',')) break;
        }
        return out;
    }

    // Public because the line parsers move it and look at the character under it directly.
    size_t pos_ = 0;

private:
    const std::string& s_;
    int line_;
};

// The key line last read, which the value lines after it belong to. open stays false until the
// first key line, so an earlier value is refused.
struct Section {
    bool open = false;
    bool deleting = false;
    HKEY root = nullptr;
    std::vector<std::u16string> path;
};

// Expects a line that starts with '['. For [-HKLM\Drivers\Old] the '-' sets deleting, HKLM names
// the root and Drivers\Old is split into the path.
void ParseKeyLine(const std::string& line, int lineNo, Section* section, std::vector<Op>* ops) {
    Parser p(line, lineNo);
    // The first ']' ends the name, so a key name cannot contain one; only a comment may follow it.
    size_t close = line.find(']');
    if (close == std::string::npos) p.Fail("key line without a closing ']'");
    p.pos_ = close + 1;
    p.ExpectEnd();
    std::string inner = line.substr(1, close - 1);
    bool deleting = !inner.empty() && inner[0] == '-';
    if (deleting) inner.erase(0, 1);
    inner = Trim(inner);
    size_t slash = inner.find('\\');
    // Without a backslash, slash is npos and substr takes the whole text: the line names the root
    // itself and the path text stays empty.
    std::string rootName = inner.substr(0, slash);
    HKEY root = RootByName(rootName);
    if (root == nullptr) p.Fail("unknown root key '" + rootName + "'");
    std::u16string path16;
    if (slash != std::string::npos && !Utf8ToUtf16(inner.substr(slash + 1), &path16)) {
        p.Fail("key name is not valid UTF-8");
    }
    std::vector<std::u16string> path = detail::RegSplitPath(path16);
    if (deleting && path.empty()) p.Fail("a root key cannot be deleted");
    section->open = true;
    section->deleting = deleting;
    section->root = root;
    section->path = path;
    // Queued even if no value lines follow, so an empty section still creates its key.
    ops->push_back(Op{deleting ? Op::DeleteKey : Op::CreateKey, root, path, {}, REG_NONE, {}});
}

void ParseValueLine(const std::string& line, int lineNo, const Section& section, std::vector<Op>* ops) {
    Parser p(line, lineNo);
    if (!section.open) p.Fail("value before any [key] line");
    if (section.deleting) p.Fail("value inside a [-key] section that deletes the key");
    // Starts as a SetValue with the section's path copied in; only the '-' form below changes the
    // kind.
    Op op{Op::SetValue, section.root, section.path, {}, REG_NONE, {}};
    if (p.Take('@')) {
        op.valueName.clear();
    } else {
        op.valueName = p.Quoted();
    }
    if (!p.Take('=')) p.Fail("expected '=' after the value name");
    p.SkipSpace();
    if (p.Take('-')) {
        p.ExpectEnd();
        op.kind = Op::DeleteValue;
    } else if (p.AtEnd()) {
        // This test must stay ahead of the next branch, which reads line[p.pos_] and relies on
        // AtEnd having skipped blanks and found a character.
        p.Fail("missing value data after '='");
    } else if (line[p.pos_] == '"') {
        op.type = REG_SZ;
        op.data = detail::RegStringBytes(p.Quoted());
        p.ExpectEnd();
    } else if (p.TakeWord("dword:")) {
        DWORD d = p.Dword();
        op.type = REG_DWORD;
        op.data.resize(4);
        // Copied in the host's byte order: on a little-endian CPU, dword:1F is stored as 1F 00 00
        // 00.
        std::memcpy(op.data.data(), &d, 4);
        p.ExpectEnd();
    } else if (p.TakeWord("hex(")) {
        p.SkipSpace();
        size_t start = p.pos_;
        while (p.pos_ < line.size() && std::isxdigit(static_cast<unsigned char>(line[p.pos_]))) ++p.pos_;
        // At most 8 digits, so the number fits a DWORD and stoul cannot go out of range.
        if (p.pos_ == start || p.pos_ - start > 8) p.Fail("hex(N) needs a hexadecimal type number");
        op.type = static_cast<DWORD>(std::stoul(line.substr(start, p.pos_ - start), nullptr, 16));
        if (!p.Take(')') || !p.Take(':')) p.Fail("expected 'hex(N):'");
        op.data = p.HexBytes();
        p.ExpectEnd();
    } else if (p.TakeWord("hex:")) {
        op.type = REG_BINARY;
        op.data = p.HexBytes();
        p.ExpectEnd();
    } else if (p.TakeWord("multi_sz:")) {
        op.type = REG_MULTI_SZ;
        if (!p.AtEnd()) {
            do {
                std::vector<uint8_t> one = detail::RegStringBytes(p.Quoted());
                op.data.insert(op.data.end(), one.begin(), one.end());
            } while (p.Take(','));
        }
        // One zero UTF-16 unit closes the list; an empty multi_sz: consists of just these two
        // bytes.
        op.data.insert(op.data.end(), {0, 0});
        p.ExpectEnd();
    } else {
        p.Fail("unrecognised value data (expected \"text\", dword:, hex:, hex(N):, multi_sz: or -)");
    }
    ops->push_back(std::move(op));
}

// A physical line ends a logical one unless it ends in '\' (hex continuation).
std::vector<Op> Parse(const std::string& text) {
    std::vector<Op> ops;
    Section section;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    std::string logical;
    int logicalStart = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // A UTF-8 byte order mark would otherwise hide the header or the first '['.
        if (lineNo == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
        std::string t = Trim(raw);
        if (logical.empty()) logicalStart = lineNo;
        if (!t.empty() && t.back() == '\\' && t[0] != '[' && t[0] != ';') {
            logical += t.substr(0, t.size() - 1);
            continue;
        }
        logical += t;
        std::string line = Trim(logical);
        logical.clear();
        if (line.empty() || line[0] == ';') continue;
        // A header is accepted on the first line only, in this exact spelling; further down it is
        // an unrecognised line.
        if (lineNo == 1 || logicalStart == 1) {
            if (line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00") continue;
        }
        if (line[0] == '[') {
            ParseKeyLine(line, logicalStart, &section, &ops);
        } else if (line[0] == '"' || line[0] == '@') {
            ParseValueLine(line, logicalStart, section, &ops);
        } else {
            throw ParseError{logicalStart, "unrecognised line: '" + line + "'"};
        }
    }
    // The last line asked for a continuation that never came, so its value is incomplete.
    if (!logical.empty()) throw ParseError{logicalStart, "continuation '\\' at the end of the text"};
    return ops;
}

// The caller holds RegistryLock(). Ops run in file order, so a later line overrides an earlier
// one, and deleting a key and then naming it again starts it afresh.
void ApplyLocked(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        std::shared_ptr<RegNode> root = detail::RegRootLocked(op.root);
        switch (op.kind) {
            case Op::CreateKey:
                detail::RegCreateLocked(root, op.path, nullptr);
                break;
            case Op::DeleteKey:
                detail::RegDeleteTreeLocked(root, op.path);  // absent already: nothing to do
                break;
            case Op::SetValue:
                detail::RegSetValueLocked(*detail::RegCreateLocked(root, op.path, nullptr), op.valueName, op.type,
                                          op.data);
                break;
            case Op::DeleteValue: {
                std::shared_ptr<RegNode> n = detail::RegFindLocked(root, op.path);
                // Values are stored under their folded names, so the name must be folded to be
                // found. A missing key is not created just to delete from it.
                if (n) n->values.erase(detail::RegFold(op.valueName));
                break;
            }
        }
    }
}

}  // namespace

// A text with a bad line changes nothing. error may be null; otherwise it holds the reason on
// failure and is emptied on success.
bool LoadRegText(const std::string& text, std::string* error) {
    std::vector<Op> ops;
    try {
        ops = Parse(text);
    } catch (const ParseError& e) {
        if (error) *error = "line " + std::to_string(e.line) + ": " + e.what;
        return false;
    } catch (const std::exception& e) {
        if (error) *error = std::string("cannot load registry text: ") + e.what();
        return false;
    }
    // Parsing has checked every line, so applying cannot meet a bad one; only running
    // out of memory could stop it half-way.
    try {
        // Taken only now, so other registry users do not wait while the text is parsed.
        std::lock_guard<std::mutex> lock(detail::RegistryLock());
        ApplyLocked(ops);
    } catch (const std::exception& e) {
        if (error) *error = std::string("cannot apply registry text: ") + e.what();
        return false;
    }
    if (error) error->clear();
    return true;
}

bool LoadRegFile(const std::string& path, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (error) *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    // An empty file sets the fail bit on ss, not the bad bit on f, so it loads as empty text and
    // succeeds.
    ss << f.rdbuf();
    if (f.bad()) {
        if (error) *error = path + ": cannot read";
        return false;
    }
    std::string inner;
    if (!LoadRegText(ss.str(), &inner)) {
        if (error) *error = path + ": " + inner;
        return false;
    }
    if (error) error->clear();
    return true;
}

}  // namespace host
