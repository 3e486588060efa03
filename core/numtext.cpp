#include "core/numtext.h"

#include "core/ascii.h"
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

void format_int(std::int32_t v, std::string& out) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.assign(buf, r.ptr);
}

std::string format_int(std::int32_t v) {
    std::string s;
    format_int(v, s);
    return s;
}

const char* nonfinite_text(double v) noexcept {
    if (std::isinf(v)) return v < 0 ? "-1.#INF" : "1.#INF";
    if (!std::isnan(v)) return nullptr;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // The x86 "indefinite" NaN that invalid operations such as 0/0 produce.
    if (bits == 0xFFF8000000000000ull) return "-1.#IND";
    return (bits >> 63) ? "-1.#QNAN" : "1.#QNAN";
}

void widen_exponent(std::string& s) {
    auto e = s.find_first_of("eE");
    if (e == std::string::npos) return;
    std::size_t digits = e + 1;
    if (digits < s.size() && (s[digits] == '+' || s[digits] == '-')) ++digits;
    std::size_t end = digits;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    std::size_t n = end - digits;
    if (n > 0 && n < 3) s.insert(digits, 3 - n, '0');
}

void format_double(double v, std::string& out) {
    if (const char* t = nonfinite_text(v)) {
        out.assign(t);
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.assign(buf, r.ptr);
    widen_exponent(out);
}

std::string format_double(double v) {
    std::string s;
    format_double(v, s);
    return s;
}

static int digit_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

static bool only_blanks(const unsigned char* p) noexcept {
    while (*p) {
        if (!is_ascii_blank(*p)) return false;
        ++p;
    }
    return true;
}

bool parse_int_strict(const char* text, std::int32_t& out) noexcept {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (is_ascii_blank(*p)) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const unsigned char* digits = p;
    std::uint64_t acc = 0;
    for (; digit_value(*p) < base; ++p) {
        acc = acc * base + digit_value(*p);
        if (acc > 0xFFFFFFFFull) acc = 0xFFFFFFFFull;  // strtoul clamps at its maximum
    }
    if (p == digits) {
        // Nothing converted (also "0x" without a hexadecimal digit).
        out = 0;
        return false;
    }
    std::uint32_t u = static_cast<std::uint32_t>(acc);
    if (neg) u = 0u - u;
    out = static_cast<std::int32_t>(u);
    return only_blanks(p);
}

static locale_t c_locale() noexcept {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

namespace {
// Significant digits that decide a double's correct rounding, with room to
// spare: no midpoint between two doubles has more than 767.
constexpr std::size_t kept_digits = 800;
// Longer numbers are read through their short form.
constexpr std::size_t long_number = 1100;

// The number of [first, last) (digits, an optional point and digits, an
// optional exponent) in few characters: its first kept_digits significant
// digits, a 1 after them when any digit dropped is not 0 (all that correct
// rounding needs of them), and the exponent that puts the point back.
std::string short_form(const char* first, const char* last) {
    std::string digits;
    long long exp10 = 0;  // the value is digits times ten to exp10
    bool sticky = false;
    const char* p = first;
    for (; p < last && *p >= '0' && *p <= '9'; ++p) {
        if (digits.empty() && *p == '0') continue;
        if (digits.size() < kept_digits) {
            digits.push_back(*p);
        } else {
            ++exp10;
            sticky = sticky || *p != '0';
        }
    }
    if (p < last && *p == '.') {
        for (++p; p < last && *p >= '0' && *p <= '9'; ++p) {
            if (digits.empty() && *p == '0') {
                --exp10;
            } else if (digits.size() < kept_digits) {
                digits.push_back(*p);
                --exp10;
            } else {
                sticky = sticky || *p != '0';
            }
        }
    }
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p < last && *p == '-';
        if (p < last && (*p == '+' || *p == '-')) ++p;
        long long e = 0;
        // Held far beyond any double's range, and far within the type's.
        for (; p < last; ++p)
            if (e < 1000000000000LL) e = e * 10 + (*p - '0');
        exp10 += negative ? -e : e;
    }
    if (digits.empty()) return "0";
    if (sticky) {
        digits.push_back('1');
        --exp10;
    }
    return digits + "e" + std::to_string(exp10);
}
}  // namespace

bool parse_double_strict(const char* text, double& out) noexcept {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (is_ascii_blank(*p)) ++p;
    const unsigned char* start = p;
    if (*p == '+' || *p == '-') ++p;
    const unsigned char* mant = p;
    std::size_t ndig = 0;
    while (*p >= '0' && *p <= '9') ++p, ++ndig;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') ++p, ++ndig;
    }
    if (ndig == 0) {
        out = 0.0;
        return false;
    }
    if (*p == 'e' || *p == 'E') {
        const unsigned char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (*q >= '0' && *q <= '9') {
            while (*q >= '0' && *q <= '9') ++q;
            p = q;
        }
    }
    const char* first = reinterpret_cast<const char*>(mant);
    const char* last = reinterpret_cast<const char*>(p);
    // A long number (a whole text of digits, say) is read through its short
    // form: the same value, without a copy or a conversion of every digit.
    std::string short_text;
    if (static_cast<std::size_t>(last - first) > long_number) {
        try {
            short_text = short_form(first, last);
        } catch (...) {
            out = 0.0;
            return false;
        }
        first = short_text.data();
        last = first + short_text.size();
    }
    double v = 0.0;
    auto r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != last) {
        // Out of range: strtod's answer (infinity or the underflowed value) on a copy of the span.
        std::string copy(first, last);
        v = strtod_l(copy.c_str(), nullptr, c_locale());
    }
    if (*start == '-') v = -v;
    out = v;
    return only_blanks(p);
}

