// Settings that hold a number (a port, a count, a time, a size), from the
// environment, the command line or a call's metadata: one reading for all, so
// that every setting takes the same texts and refuses the same ones. A whole
// number is decimal digits and nothing else: no sign, no "0x"; a decimal
// number may also have a point and an exponent ("2.5", ".5", "1e-3"). Blanks
// before and after it are ignored, as every earlier reader of these settings
// did: a value quoted with a space in a service file keeps working.
// A number beyond the setting's range, or beyond what its type holds, is
// refused like any other text. What a refused text gives is the caller's
// policy: its default, or a refusal with the reason.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

enum class setting_junk {
    fall_back,  // the value stays as it was (the default)
    refuse      // the read answers false, with the reason
};

// A setting: its name as the user writes it, its range (both ends in it) and
// what it counts ("seconds", "MiB"), for the reason of a refusal. T is a
// signed integer type or double.
template <class T>
struct number_setting {
    const char* name;
    T lo, hi;
    const char* unit = nullptr;
};

// The smallest positive decimal: the low end of a range that takes every
// number above 0.
inline constexpr double setting_above_zero = std::numeric_limits<double>::denorm_min();

// True with the number in out when text is a whole number from lo to hi.
inline bool setting_whole_number(std::string_view text, long long lo, long long hi, long long& out) noexcept {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    long long v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

// True with the number in out when text is a decimal number from lo to hi.
inline bool setting_decimal_number(std::string_view text, double lo, double hi, double& out) noexcept {
    std::size_t i = 0, digits = 0;
    auto skip_digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    digits += skip_digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits += skip_digits();
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (skip_digits() == 0) return false;
    }
    if (i != text.size()) return false;
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // Out of range: too large for a double, or too small to be told from 0.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// text without the blanks (space, tab, line ends) before and after it.
inline std::string_view setting_unblanked(std::string_view text) noexcept {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// What the setting takes, for its refusal: "NAME is not a whole number of
// seconds from 1 to 3600".
template <class T>
std::string setting_refusal(const number_setting<T>& s) {
    std::string why = std::string(s.name) + (std::is_integral_v<T> ? " is not a whole number" : " is not a number");
    if (s.unit) why += std::string(" of ") + s.unit;
    char range[96];
    if constexpr (std::is_integral_v<T>)
        std::snprintf(range, sizeof range, " from %lld to %lld", static_cast<long long>(s.lo), static_cast<long long>(s.hi));
    else if (s.lo == setting_above_zero && s.hi == std::numeric_limits<double>::max())
        std::snprintf(range, sizeof range, " above 0");
    else if (s.lo == setting_above_zero)
        std::snprintf(range, sizeof range, " above 0 and at most %g", s.hi);
    else
        std::snprintf(range, sizeof range, " from %g to %g", s.lo, s.hi);
    return why + range;
}

// Reads text, blanks around it aside, as the setting's value into value. A
// text that is no number of the range (an empty one too) leaves value as it
// was: with fall_back that is all, and the answer is true; with refuse the
// answer is false, and why (when given) says what the setting takes.
template <class T>
bool setting_from_text(const number_setting<T>& s, std::string_view text, setting_junk junk, T& value,
                       std::string* why = nullptr) {
    static_assert(std::is_same_v<T, double> || (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) <= sizeof(long long)),
                  "a setting is a signed whole number or a double");
    text = setting_unblanked(text);
    bool read;
    if constexpr (std::is_integral_v<T>) {
        long long v = 0;
        read = setting_whole_number(text, s.lo, s.hi, v);
        if (read) value = static_cast<T>(v);
    } else {
        double v = 0;
        read = setting_decimal_number(text, s.lo, s.hi, v);
        if (read) value = v;
    }
    if (read || junk == setting_junk::fall_back) return true;
    if (why) *why = setting_refusal(s);
    return false;
}

// The same for the environment variable of the setting's name; unset or
// empty, it leaves value as it was.
template <class T>
bool setting_from_environment(const number_setting<T>& s, setting_junk junk, T& value, std::string* why = nullptr) {
    const char* text = std::getenv(s.name);
    if (!text || !*text) return true;
    return setting_from_text(s, text, junk, value, why);
}
