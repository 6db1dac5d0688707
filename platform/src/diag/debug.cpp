// NKDbgPrintfW: the CE wide printf forms, formatted on the host and written as UTF-8 to
// one sink. Each call's text is formatted first and written whole under sinkLock, so
// lines from different threads never interleave.
#include "host/debug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "ce/windows.h"
#include "host/strings.h"

namespace host {
namespace {

struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    int width = 0;
    int precision = -1;   // -1: none given
    bool wide64 = false;  // "ll" or "I64"
};

void Pad(std::u16string& out, int count, char16_t c) {
    if (count > 0) out.append(static_cast<size_t>(count), c);
}

// Places prefix (sign, 0x), `zeros` leading zeros and the body into the field,
// honouring '-' and the width. Zero padding goes between the prefix and the digits.
void EmitField(std::u16string& out, const Conversion& s, std::u16string_view prefix, int zeros,
               std::u16string_view body, bool zeroAllowed) {
    const int fill = s.width - static_cast<int>(prefix.size() + body.size()) - zeros;
    if (s.left) {
        out += prefix;
        Pad(out, zeros, u'0');
        out += body;
        Pad(out, fill, u' ');
    } else if (s.zero && zeroAllowed) {
        out += prefix;
        Pad(out, zeros + fill, u'0');
        out += body;
    } else {
        Pad(out, fill, u' ');
        out += prefix;
        Pad(out, zeros, u'0');
        out += body;
    }
}

// The digits of one number, formed in place: no allocation per conversion.
struct Digits {
    char16_t buf[24];  // 64 bits in octal is 22 digits
    int start = 24;

    Digits(uint64_t v, unsigned base, bool upper) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        while (v != 0) {
            buf[--start] = static_cast<char16_t>(set[v % base]);
            v /= base;
        }
    }
    std::u16string_view View() const { return {buf + start, static_cast<size_t>(24 - start)}; }
    // Leading zeros up to the precision; "%.0d" of 0 prints nothing, as in C.
    int Zeros(int precision) const {
        const int minDigits = precision < 0 ? 1 : precision;
        return std::max(0, minDigits - (24 - start));
    }
};

void EmitNumber(std::u16string& out, const Conversion& s, std::u16string_view prefix, uint64_t v, unsigned base,
                bool upper, int precision, bool zeroAllowed) {
    const Digits d(v, base, upper);
    EmitField(out, s, prefix, d.Zeros(precision), d.View(), zeroAllowed);
}

// Appends the text of one call to `out`.
// Flags, width, precision and length of one conversion; returns p on its letter.
const char16_t* ParseConversion(const char16_t* p, Conversion& s, va_list& ap) {
    for (;; ++p) {
        if (*p == u'-')
            s.left = true;
        else if (*p == u'0')
            s.zero = true;
        else if (*p == u'+')
            s.plus = true;
        else if (*p == u' ')
            s.space = true;
        else if (*p == u'#')
            s.alt = true;
        else
            break;
    }
    if (*p == u'*') {
        s.width = va_arg(ap, int);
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
    return p;
}

void EmitSigned(std::u16string& out, const Conversion& s, va_list& ap) {
    int64_t v = s.wide64 ? va_arg(ap, long long) : va_arg(ap, int);
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::u16string_view sign = v < 0 ? u"-" : s.plus ? u"+" : s.space ? u" " : u"";
    EmitNumber(out, s, sign, mag, 10, false, s.precision, s.precision < 0);
}

void EmitUnsigned(std::u16string& out, const Conversion& s, char16_t letter, va_list& ap) {
    uint64_t v = s.wide64 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned int);
    unsigned base = letter == u'u' ? 10 : letter == u'o' ? 8 : 16;
    std::u16string_view prefix;
    if (s.alt && v != 0 && base == 16) prefix = letter == u'X' ? u"0X" : u"0x";
    if (s.alt && base == 8) prefix = u"0";
    EmitNumber(out, s, prefix, v, base, letter == u'X', s.precision, s.precision < 0);
}

void EmitWideString(std::u16string& out, const Conversion& s, const char16_t* str) {
    std::u16string_view text = str ? std::u16string_view(str) : std::u16string_view(u"(null)");
    if (s.precision >= 0) text = text.substr(0, static_cast<size_t>(s.precision));
    EmitField(out, s, u"", 0, text, false);
}

void EmitNarrowString(std::u16string& out, const Conversion& s, const char* str) {
    std::string narrow = str ? std::string(str) : std::string("(null)");
    if (s.precision >= 0 && narrow.size() > static_cast<size_t>(s.precision)) {
        narrow.resize(static_cast<size_t>(s.precision));
    }
    EmitField(out, s, u"", 0, Wide(narrow), false);
}

// The text of the conversion that starts at `start` and whose letter is at p; false
// when the format ended inside it.
bool EmitConversion(std::u16string& out, const Conversion& s, const char16_t* start, const char16_t* p, va_list& ap) {
    switch (*p) {
        case u'd':
        case u'i':
            EmitSigned(out, s, ap);
            break;
        case u'u':
        case u'x':
        case u'X':
        case u'o':
            EmitUnsigned(out, s, *p, ap);
            break;
        case u'p': {
            auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            EmitNumber(out, s, u"0x", v, 16, false, 2 * static_cast<int>(sizeof(void*)), false);
            break;
        }
        case u'c': {
            const char16_t one = static_cast<char16_t>(va_arg(ap, int));
            EmitField(out, s, u"", 0, std::u16string_view(&one, 1), false);
            break;
        }
        case u'C': {
            const char16_t one = static_cast<char16_t>(static_cast<unsigned char>(va_arg(ap, int)));
            EmitField(out, s, u"", 0, std::u16string_view(&one, 1), false);
            break;
        }
        case u's':
            EmitWideString(out, s, va_arg(ap, const char16_t*));
            break;
        case u'S':
            EmitNarrowString(out, s, va_arg(ap, const char*));
            break;
        case u'%':
            out += u'%';
            break;
        default:
            // Not a form we know (or the text ended): show it as written, consume
            // no argument, so the rest of the line still lines up.
            out.append(start, p);
            if (*p == 0) return false;
            out += *p;
            break;
    }
    return true;
}

// Appends the text of one call to `out`.
void FormatWide(std::u16string& out, const char16_t* fmt, va_list ap) {
    if (fmt == nullptr) return;
    va_list args;  // an lvalue the helpers can take va_arg from in turn
    va_copy(args, ap);
    for (const char16_t* p = fmt; *p != 0; ++p) {
        if (*p != u'%') {
            const char16_t* run = p;
            while (p[1] != 0 && p[1] != u'%') ++p;
            out.append(run, static_cast<size_t>(p - run + 1));
            continue;
        }
        const char16_t* start = p;
        Conversion s;
        p = ParseConversion(p + 1, s, args);
        if (!EmitConversion(out, s, start, p, args)) break;
    }
    va_end(args);
}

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

void DebugCaptureStart() {
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    CloseFileLocked(s);
    s.captured.clear();
    s.kind = DebugSink::Kind::Capture;
}

std::string DebugCaptured() {
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    return s.captured;
}

void DebugCaptureClear() {
    DebugSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.sinkLock);
    s.captured.clear();
}

std::string DebugFormat(const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text;
    try {
        std::u16string wide;
        FormatWide(wide, fmt, ap);
        AppendNarrow(text, wide);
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
    try {
        // Per-thread buffers that keep their capacity: a dump of thousands of calls
        // allocates nothing after its first line.
        thread_local std::u16string wide;
        thread_local std::string text;
        wide.clear();
        text.clear();
        host::FormatWide(wide, lpszFmt, ap);
        host::AppendNarrow(text, wide);
        DebugSink& s = host::Sink();
        std::lock_guard<std::mutex> lock(s.sinkLock);
        switch (s.kind) {
            case DebugSink::Kind::Stderr:
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
                break;
            case DebugSink::Kind::File:
                std::fwrite(text.data(), 1, text.size(), s.file);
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
