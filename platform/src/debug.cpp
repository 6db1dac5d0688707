// NKDbgPrintfW: the CE wide printf forms, formatted on the host and written as UTF-8 to
// one sink. Each call's text is formatted first and written whole under sinkLock, so
// lines from different threads never interleave.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/host.h"

namespace host {
namespace {

// One parsed % form. FormatWide starts a new one at each '%', so no flag or width carries over to
// the next conversion.
struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    int width = 0;
    int precision = -1;  // -1: none given
    bool wide64 = false;  // "ll" or "I64"
};

// A zero or negative count adds nothing, so callers can pass width minus length without checking
// it.
void Pad(std::u16string& out, int count, char16_t c) {
    if (count > 0) out.append(static_cast<size_t>(count), c);
}

// Places `body` (already with its digits) into the field, honouring '-' and width.
// Zero padding goes between `prefix` (sign, 0x) and the digits.
void EmitField(std::u16string& out, const Conversion& s, const std::u16string& prefix,
               const std::u16string& body, bool zeroAllowed) {
    // "%06d" of -42: prefix "-" and body "42" make len 3 and fill 3, giving "-00042". Text longer
    // than the width gets a negative fill and is written whole, never cut.
    int len = static_cast<int>(prefix.size() + body.size());
    int fill = s.width - len;
    // Tested before zero, so '-' wins when both flags are given, as in C.
    if (s.left) {
        out += prefix;
        out += body;
        Pad(out, fill, u' ');
    } else if (s.zero && zeroAllowed) {
        out += prefix;
        Pad(out, fill, u'0');
        out += body;
    } else {
        Pad(out, fill, u' ');
        out += prefix;
        out += body;
    }
}

// Digits come out lowest first into buf and are copied back in reverse, after the zeros that
// precision asks for: 255 in base 16 with precision 4 gives "00ff".
std::u16string Digits(uint64_t v, unsigned base, bool upper, int precision) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest case is a 64-bit value in base 8, 22 digits, so 32 is enough for the bases used
    // here.
    char16_t buf[32];
    int n = 0;
    while (v != 0) {
        buf[n++] = static_cast<char16_t>(set[v % base]);
        v /= base;
    }
    std::u16string s;
    int minDigits = precision < 0 ? 1 : precision;  // "%.0d" of 0 prints nothing, as in C
    for (int i = n; i < minDigits; ++i) s += u'0';
    for (int i = n - 1; i >= 0; --i) s += buf[i];
    return s;
}

// Walks the format once, copying plain text and taking arguments from `ap` in order. Each argument
// must be read with the width its conversion states, or all later ones are read from the wrong
// place. The caller may only va_end `ap` afterwards.
std::u16string FormatWide(const char16_t* fmt, va_list ap) {
    std::u16string out;
    if (fmt == nullptr) return out;
    for (const char16_t* p = fmt; *p != 0; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        // Kept so that an unknown form can be copied out as it was written.
        const char16_t* start = p;
        ++p;
        Conversion s;
        // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" is the zero
        // flag and width 8.
        for (;; ++p) {
            if (*p == u'-') s.left = true;
            else if (*p == u'0') s.zero = true;
            else if (*p == u'+') s.plus = true;
            else if (*p == u' ') s.space = true;
            else if (*p == u'#') s.alt = true;
            else break;
        }
        if (*p == u'*') {
            s.width = va_arg(ap, int);
            // A negative '*' width means left-aligned in its absolute value, as in C: -6 acts as
            // "%-6d".
            if (s.width < 0) {
                s.left = true;
                s.width = -s.width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') s.width = s.width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            // A '.' with no digits means precision 0, which is not the same as none given (-1).
            s.precision = 0;
            if (*p == u'*') {
                s.precision = va_arg(ap, int);
                if (s.precision < 0) s.precision = -1;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') s.precision = s.precision * 10 + (*p++ - u'0');
            }
        }
        // Length modifiers: 'h' and 'l' change nothing (every integer argument is 32
        // bits on the target); "ll" and "I64" take a 64-bit one.
        for (;;) {
            if (*p == u'h') {
                ++p;
            } else if (*p == u'l') {
                if (p[1] == u'l') {
                    s.wide64 = true;
                    // Steps over the first 'l'; the shared step below takes the second.
                    ++p;
                }
                ++p;
            } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
                s.wide64 = true;
                p += 3;
            } else {
                break;
            }
        }
        // A given precision switches the '0' flag off for integers, as in C: "%06.3d" of 5 gives
        // three spaces and "005".
        const bool zeroForInt = s.precision < 0;
        switch (*p) {
            case u'd':
            case u'i': {
                int64_t v = s.wide64 ? va_arg(ap, long long) : va_arg(ap, int);
                // Negated as unsigned, because the most negative 64-bit value has no positive
                // signed counterpart.
                uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                std::u16string sign = v < 0 ? u"-" : s.plus ? u"+" : s.space ? u" " : u"";
                EmitField(out, s, sign, Digits(mag, 10, false, s.precision), zeroForInt);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                // The 32-bit form is read unsigned, so -1 under "%x" prints ffffffff and is not
                // sign-extended to 64 bits.
                uint64_t v = s.wide64 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned int);
                unsigned base = *p == u'u' ? 10 : *p == u'o' ? 8 : 16;
                std::u16string prefix;
                if (s.alt && v != 0 && base == 16) prefix = *p == u'X' ? u"0X" : u"0x";
                if (s.alt && base == 8) prefix = u"0";
                EmitField(out, s, prefix, Digits(v, base, *p == u'X', s.precision), zeroForInt);
                break;
            }
            case u'p': {
                auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
                // Precision is two digits per pointer byte, so pointers print at full length with
                // leading zeros: 16 digits where they are 8 bytes.
                EmitField(out, s, u"0x", Digits(v, 16, false, 2 * static_cast<int>(sizeof(void*))),
                          false);
                break;
            }
            case u'c': {
                std::u16string one(1, static_cast<char16_t>(va_arg(ap, int)));
                EmitField(out, s, u"", one, false);
                break;
            }
            case u'C': {
                // Through unsigned char first, so byte 0xE9 becomes 0x00E9 and not a sign-extended
                // 0xFFE9.
                std::u16string one(1, static_cast<char16_t>(static_cast<unsigned char>(va_arg(ap, int))));
                EmitField(out, s, u"", one, false);
                break;
            }
            case u's': {
                const char16_t* str = va_arg(ap, const char16_t*);
                std::u16string text = str ? std::u16string(str) : std::u16string(u"(null)");
                // Precision is an upper limit here: "%.3s" of "modem" gives "mod".
                if (s.precision >= 0 && text.size() > static_cast<size_t>(s.precision)) {
                    text.resize(static_cast<size_t>(s.precision));
                }
                EmitField(out, s, u"", text, false);
                break;
            }
            case u'S': {
                const char* str = va_arg(ap, const char*);
                std::string narrow = str ? std::string(str) : std::string("(null)");
                // Precision counts narrow bytes, before widening; the field width counts the
                // UTF-16 units after it.
                if (s.precision >= 0 && narrow.size() > static_cast<size_t>(s.precision)) {
                    narrow.resize(static_cast<size_t>(s.precision));
                }
                EmitField(out, s, u"", Wide(narrow), false);
                break;
            }
            case u'%':
                out += u'%';
                break;
            default:
                // Not a form we know (or the text ended): show it as written, consume
                // no argument, so the rest of the line still lines up.
                out.append(start, p);
                // Returns here because the loop's ++p would otherwise step past the terminator.
                if (*p == 0) return out;
                out += *p;
                break;
        }
    }
    return out;
}

// `kind` and `file` change together under one hold of sinkLock, so a writer never sees File
// without an open file.
struct DebugSink {
    enum class Kind { Stderr, File, Capture };
    std::mutex sinkLock;
    Kind kind = Kind::Stderr;  // guarded by sinkLock
    FILE* file = nullptr;      // guarded by sinkLock; open while kind is File
    std::string captured;      // guarded by sinkLock
};

DebugSink& Sink() {
    static DebugSink* sink = new DebugSink;  // never destroyed: late threads still print
    return *sink;
}

// The caller holds sinkLock. Nulling the pointer keeps the next switch of sink from closing the
// same file twice.
void CloseFileLocked(DebugSink& s) {
    if (s.file != nullptr) std::fclose(s.file);
    s.file = nullptr;
}

}  // namespace

void DebugToStderr() {
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    CloseFileLocked(s);
    s.kind = DebugSink::Kind::Stderr;
}

// Opened before the sink is touched, so a failure returns false and leaves the current sink
// working. Append mode keeps what the file already holds.
bool DebugToFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return false;
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    CloseFileLocked(s);
    s.file = f;
    s.kind = DebugSink::Kind::File;
    return true;
}

// Starts from empty text, even when capture was already on.
void DebugCaptureStart() {
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    CloseFileLocked(s);
    s.captured.clear();
    s.kind = DebugSink::Kind::Capture;
}

// Returns a copy made under the lock. Switching to stderr or a file does not clear the text, so it
// can still be read afterwards.
std::string DebugCaptured() {
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    return s.captured;
}

// Empties the text only; the sink stays what it was.
void DebugCaptureClear() {
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    s.captured.clear();
}

// Same formatter as NKDbgPrintfW, but the text goes to the caller and no sink is touched. If
// formatting throws, the result is empty.
std::string DebugFormat(const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text;
    try {
        text = Narrow(FormatWide(fmt, ap));
    } catch (...) {
    }
    va_end(ap);
    return text;
}

}  // namespace host

extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    using host::DebugSink;
    va_list ap;
    va_start(ap, lpszFmt);
    // Nothing may be thrown out to C callers, and va_end below must be reached on every path.
    try {
        std::string text = host::Narrow(host::FormatWide(lpszFmt, ap));
        DebugSink& s = host::Sink();
        // Taken only after formatting, so a slow format does not hold up other threads; held
        // through the write and flush.
        std::lock_guard<std::mutex> lock(s.sinkLock);
        switch (s.kind) {
            case DebugSink::Kind::Stderr:
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
                break;
            case DebugSink::Kind::File:
                std::fwrite(text.data(), 1, text.size(), s.file);
                // Flushed on each call, so text already printed does not sit in the stdio buffer
                // if the process dies.
                std::fflush(s.file);
                break;
            case DebugSink::Kind::Capture:
                s.captured += text;
                break;
        }
    } catch (...) {
        // Out of memory while formatting: the line is dropped, the caller goes on.
    }
    va_end(ap);
}
