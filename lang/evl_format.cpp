#include "lang/evl_format.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <locale.h>

#include "core/charset.h"
#include "core/numtext.h"
#include "core/rc.h"
#include "core/run_clock.h"

namespace {

locale_t c_numeric_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Number conversions must not see the process's numeric locale.
struct c_locale_scope {
    c_locale_scope() : old(uselocale(c_numeric_locale())) {}
    ~c_locale_scope() { uselocale(old); }
    locale_t old;
};

struct conversion_spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    bool half = false;  // the "h" size letter
    char letter = 0;
};

bool has_flag(const conversion_spec& c, char f) { return c.flags.find(f) != std::string::npos; }

// Reads flags, width and precision strictly: flags, then digits, then "." and digits.
bool read_spec(const char*& p, conversion_spec& c) {
    while (*p && std::strchr("+-# 0", *p)) c.flags.push_back(*p++);
    auto read_number = [&](int& out) {
        long v = 0;
        bool any = false;
        while (*p >= '0' && *p <= '9') {
            any = true;
            if (v <= kFormatMaxWidth) v = v * 10 + (*p - '0');
            ++p;
        }
        out = any ? static_cast<int>(v > kFormatMaxWidth ? kFormatMaxWidth : v) : -1;
        return any;
    };
    read_number(c.width);
    if (*p == '.') {
        ++p;
        if (!read_number(c.precision)) c.precision = 0;
    }
    // Any further byte of the run means the run was out of order ("%5-d", "%1.2.3f").
    if (*p && std::strchr("+-# 0123456789.", *p)) return false;
    if (*p == 'l' || *p == 'L') ++p;
    else if (*p == 'h') { c.half = true; ++p; }
    if (!*p) return false;
    c.letter = *p++;
    return true;
}

// Appends the plain text between conversions, folding "%%", while out is
// shorter than room (the rest cannot reach the result, but is checked); fails
// on any other "%", and once the run is past its time limit.
bool append_plain(std::string& out, const char* from, const char* to, std::size_t room, run_clock_meter& meter) {
    for (const char* p = from; p < to; ++p) {
        if (*p == '%') {
            if (p + 1 < to && p[1] == '%') {
                if (out.size() < room) out.push_back('%');
                ++p;
                continue;
            }
            return false;
        }
        if (out.size() < room) out.push_back(*p);
        else if (meter.bytes(1)) return false;
    }
    return true;
}

void pad(std::string& text, const conversion_spec& c, bool zero_ok) {
    if (c.width < 0 || static_cast<int>(text.size()) >= c.width) return;
    std::size_t n = static_cast<std::size_t>(c.width) - text.size();
    // A width from the text could ask for gigabytes: the run's budget decides.
    if (!held_bytes_allow(text.size() + n)) throw std::bad_alloc();
    if (has_flag(c, '-')) {
        text.append(n, ' ');
    } else if (zero_ok && has_flag(c, '0')) {
        std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
        text.insert(at, n, '0');
    } else {
        text.insert(0, n, ' ');
    }
}

std::string spec_text(const conversion_spec& c, bool with_width, char letter) {
    std::string f(1, '%');
    f.append(c.flags);
    if (with_width && c.width >= 0) f.append(std::to_string(c.width));
    if (c.precision >= 0) {
        f.push_back('.');
        f.append(std::to_string(c.precision));
    }
    f.push_back(letter);
    return f;
}

// "%.Nf" without flags, the common case, written without the C library's
// printf (to_chars gives the same digits, in the C locale); false when the
// number or the precision is one that the general way must take.
bool plain_fixed(const conversion_spec& c, double d, std::string& out) {
    if (!c.flags.empty() || c.precision > 20 || !(std::fabs(d) < 1e20)) return false;
    char digits[64];
    auto r = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed, c.precision < 0 ? 6 : c.precision);
    if (r.ec != std::errc()) return false;
    out.assign(digits, r.ptr);
    return true;
}

// Only the first room bytes of what the conversion writes can reach the result.
bool format_conversion(const conversion_spec& c, const anyval& value, std::string& out, std::size_t room) {
    std::string buf;
    if (c.letter == 'f' && value) {
        double d = 0;
        if (value->get_double(d) && plain_fixed(c, d, buf)) {
            pad(buf, c, true);
            out += buf;
            return true;
        }
    }
    c_locale_scope scope;
    auto print = [&](const std::string& f, auto arg) {
        int n = std::snprintf(nullptr, 0, f.c_str(), arg);
        if (n < 0) return false;
        buf.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(buf.data(), buf.size(), f.c_str(), arg);
        buf.resize(static_cast<std::size_t>(n));
        return true;
    };
    switch (c.letter) {
    case 'd': case 'i': case 'u': case 'x': case 'X': {
        std::int32_t v = 0;
        if (!value || !value->get_int(v)) return false;
        bool is_signed = c.letter == 'd' || c.letter == 'i';
        int arg;
        if (c.half) arg = is_signed ? static_cast<short>(v) : static_cast<unsigned short>(v);
        else arg = v;
        if (!print(spec_text(c, true, c.letter), arg)) return false;
        break;
    }
    case 'e': case 'E': case 'f': case 'g': case 'G': {
        double d = 0;
        if (!value || !value->get_double(d)) return false;
        if (const char* t = nonfinite_text(d)) {
            buf = t;
            if (buf[0] != '-' && has_flag(c, '+')) buf.insert(0, 1, '+');
            else if (buf[0] != '-' && has_flag(c, ' ')) buf.insert(0, 1, ' ');
            pad(buf, c, false);
            break;
        }
        // Width is applied after the exponent is widened, as the Windows run-time pads.
        if (!print(spec_text(c, false, c.letter), d)) return false;
        if (c.letter != 'f') widen_exponent(buf);
        pad(buf, c, true);
        break;
    }
    case 's': {
        std::string* s = value ? value->get_string() : nullptr;
        if (!s) return false;
        // A long text is cut where it can no longer reach the result: past
        // room and the width that padding may add before it, the bytes given
        // neither appear nor move the ones that do.
        const std::size_t most = room + static_cast<std::size_t>(c.width > 0 ? c.width : 0);
        const std::string head(s->c_str(), strnlen(s->c_str(), std::min(most, s->size())));
        if (!print(spec_text(c, true, 's'), head.c_str())) return false;
        break;
    }
    default:
        return false;
    }
    out += buf;
    return true;
}

}  // namespace

int format_one_value(char* out, std::size_t size, const char* format, const anyval& value) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!format) return -1;
    // A long format is read in one pass, counted as the run's work: past the
    // run's time limit the answer is -1.
    run_clock_meter meter;
    const char* p = format;
    while (*p && !(p[0] == '%' && p[1] != '%')) {
        p += (p[0] == '%') ? 2 : 1;
        if (meter.bytes(1)) return -1;
    }
    if (!*p) return -1;
    std::string text;
    append_plain(text, format, p, size, meter);
    const char* q = p + 1;
    conversion_spec c;
    if (!read_spec(q, c)) return -1;
    if (!format_conversion(c, value, text, size)) return -1;
    if (!append_plain(text, q, q + std::strlen(q), size, meter)) return -1;
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<int>(std::strlen(out));
}

std::int32_t value_to_time(const anyval& value, int* milliseconds) {
    double d = 0;
    if (!value || !value->get_double(d)) return -1;
    if (!std::isfinite(d) || d < 0) return -1;
    d += 0.0005;
    double secs = std::floor(d);
    if (secs >= 2147483648.0) return -1;
    if (milliseconds) *milliseconds = static_cast<int>((d - secs) * 1000.0);
    return static_cast<std::int32_t>(secs);
}

namespace {
// Conversions of the Windows strftime; "#" removes leading zeros of the numeric ones.
bool numeric_time_conversion(char c) { return std::strchr("dHIjmMSUwWyY", c) != nullptr; }
bool known_time_conversion(char c) { return std::strchr("aAbBcdHIjmMpSUwWxXyYzZ", c) != nullptr; }
}  // namespace

int format_time_ms(char* out, std::size_t size, const char* format, const anyval& value) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    int ms = 0;
    std::int32_t secs = value_to_time(value, &ms);
    if (secs < 0) return -1;
    std::time_t t = secs;
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return -1;
    if (!format) return 0;

    std::string f;
    char msbuf[16];
    // The fewest bytes of the text so far: a byte outside a conversion gives
    // one, every conversion but the zone's name at least one. Once they fill
    // the buffer, strftime gives nothing, whatever follows, and a long format
    // is not read further.
    std::size_t least = 0;
    for (const char* p = format; *p; ++p) {
        if (least >= size) return 0;
        if (*p != '%') { f.push_back(*p); ++least; continue; }
        if (p[1] == '\0') break;  // a lone "%" at the end is dropped
        if (p[1] == '%') { f += "%%"; ++p; ++least; continue; }
        bool hash = p[1] == '#';
        char letter = hash ? p[2] : p[1];
        if (letter != 'Z') ++least;
        if (letter == 'k') {
            std::snprintf(msbuf, sizeof msbuf, hash ? "%d" : "%.3d", ms);
            f += msbuf;
            p += hash ? 2 : 1;
            continue;
        }
        if (letter == '\0' || !known_time_conversion(letter)) {
            // A conversion the Windows run-time does not know gives no text at all.
            return 0;
        }
        if (letter == 'c') f += hash ? "%A, %B %-d, %Y %X" : "%x %X";
        else if (letter == 'x' && hash) f += "%A, %B %-d, %Y";
        else if (hash && numeric_time_conversion(letter)) { f += "%-"; f.push_back(letter); }
        else { f.push_back('%'); f.push_back(letter); }
        p += hash ? 2 : 1;
    }
    if (f.empty()) return 0;
    std::size_t n = std::strftime(out, size, f.c_str(), &tm);
    if (n == 0) out[0] = '\0';
    return static_cast<int>(n);
}

int hex_digit_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

bool unescape_literal(const char* src, std::size_t length, std::string& out) {
    out.clear();
    const char* end = src + length;
    for (const char* p = src; p < end; ++p) {
        if (*p != '\\') { out.push_back(*p); continue; }
        if (++p == end) break;  // a trailing backslash escapes nothing and is dropped
        switch (*p) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            unsigned unit = 0;
            for (int k = 0; k < 4; ++k) {
                unsigned char b = (p + 1 < end) ? static_cast<unsigned char>(*++p) : 0;
                unit = unit * 16 + static_cast<unsigned>(hex_digit_value(b));
            }
            append_code_point(out, static_cast<char32_t>(unit));
            break;
        }
        default: out.push_back(*p); break;
        }
    }
    return true;
}
