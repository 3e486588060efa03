// The one way numbers become text and text becomes numbers, whatever the locale.
#pragma once

#include <cstdint>
#include <string>

// "%ld" of a 32-bit integer.
void format_int(std::int32_t v, std::string& out);
// "%g" with exponents of at least three digits and the 1.#INF family.
void format_double(double v, std::string& out);
std::string format_int(std::int32_t v);
std::string format_double(double v);

// Text of an infinity or NaN ("1.#INF", "-1.#INF", "1.#QNAN", "-1.#QNAN", "-1.#IND"),
// chosen by the bit pattern; null for a finite value.
const char* nonfinite_text(double v) noexcept;

// Widens the exponent of a printf "e" form in place to at least three digits.
void widen_exponent(std::string& s);

// Integer text as a 32-bit strtoul with base 0, stored as signed 32 bits.
// True when something was converted and only blanks follow; the value is stored either way.
bool parse_int_strict(const char* text, std::int32_t& out) noexcept;
// Decimal float text as strtod in the "C" locale (no hexadecimal, no inf or nan).
bool parse_double_strict(const char* text, double& out) noexcept;

// A double as 32-bit x86 code converts it: the low 32 bits of the 64-bit truncation,
// and 0 where that truncation is undefined (NaN, infinities, magnitudes of 2^63 or more).
inline std::int32_t double_to_int32(double v) noexcept {
    if (!(v < 9223372036854775808.0 && v > -9223372036854775808.0)) return 0;
    const auto t = static_cast<std::int64_t>(v);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(t)));
}
