/*
 * Implements the conditional choice and the 32-bit integer bit operations, and lists them in a
 * seven-row table. The conditional turns its operator into a code, compares its operands into a
 * small result code, and hands back one of two arguments it was already given. The two-operand bit
 * functions each build a temporary operation object whose shared body reads the arguments and
 * calls the virtual operation.
 */
#include "lang/xfn_logic.h"

#include <cmath>
#include <cstring>

#include "lang/xfn_text.h"
#include "lang/xfn_util.h"

namespace {

// -1, 0 or 1, or 2 when the two cannot be compared; 3 when the run's time
// ran out while two long texts were compared.
int compare_for_if(anyval_imp& a, anyval_imp& b) {
    const std::string* sa = a.get_string();
    const std::string* sb = b.get_string();
    // Texts are ordered as texts just when both sides are; a text against a number goes on to the
    // numeric comparison, and gives 2 if it does not read as a number.
    if (sa && sb) {
        run_clock_meter meter;
        int order = 0;
        return xfn_c_order(*sa, *sb, meter, order) ? order : 3;
    }
    double x, y;
    if (!a.get_double(x) || !b.get_double(y)) return 2;
    // A NaN is neither equal, less nor greater.
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x == y ? 0 : (x < y ? -1 : 1);
}

// The order value 2 (not comparable) satisfies only the not-equal test. That is why less-or-equal
// names -1 and 0 instead of testing c != 1, which would let 2 through.
bool test_holds(std::int32_t code, int c) {
    switch (code) {
        case xfn_if_eq: return c == 0;
        case xfn_if_ne: return c != 0;
        case xfn_if_lt: return c == -1;
        case xfn_if_gt: return c == 1;
        case xfn_if_le: return c == -1 || c == 0;
        case xfn_if_ge: return c == 0 || c == 1;
        default: return false;  // above 5: the else argument
    }
}

bool xfn_if(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 5) return xfn_fail(frame, "#IF():ARGS#");
    anyval_imp* a = args[0];
    anyval_imp* op = args[1];
    anyval_imp* b = args[2];
    if (!a || !op || !b) return false;
    std::int32_t code;
    // Only the first two characters count, so "=" and "==" are the same, and "<>" means the same
    // as "!=". A text holding a digit is refused, since codes are accepted only from values that
    // are not text.
    if (const std::string* t = op->get_string()) {
        const char c0 = t->empty() ? '\0' : (*t)[0];
        const char c1 = t->size() > 1 ? (*t)[1] : '\0';
        switch (c0) {
            case '=': code = xfn_if_eq; break;
            case '!': code = xfn_if_ne; break;
            case '<': code = c1 == '=' ? xfn_if_le : (c1 == '>' ? xfn_if_ne : xfn_if_lt); break;
            case '>': code = c1 == '=' ? xfn_if_ge : xfn_if_gt; break;
            default: return xfn_fail(frame, "#IF():COND#");
        }
    } else if (!op->get_int(code) || code < 0) {
        return xfn_fail(frame, "#IF():COND#");
    }
    // The timeout value 3 must be caught before test_holds, which would take it for "not equal".
    const int compared = compare_for_if(*a, *b);
    if (compared == 3) return xfn_time_spent(frame);
    const std::size_t chosen = test_holds(code, compared) ? 3 : 4;
    // Only the chosen argument has to be present; a null in the other one does no harm.
    if (!args[chosen]) return false;
    return xfn_done(frame, args.at(chosen));
}

bool xfn_and(void*, evl_call_frame* f) { return xfn_bitwise_and().run(f); }
bool xfn_or(void*, evl_call_frame* f) { return xfn_bitwise_or().run(f); }
bool xfn_xor(void*, evl_call_frame* f) { return xfn_bitwise_xor().run(f); }
bool xfn_shl(void*, evl_call_frame* f) { return xfn_bitwise_shl().run(f); }
bool xfn_shr(void*, evl_call_frame* f) { return xfn_bitwise_shr().run(f); }

// A missing or unreadable operand counts as 0 instead of failing the call, so OR then yields the
// other operand, AND yields 0 and INV yields -1.
std::int32_t int_or_zero(anyval_imp* v) {
    std::int32_t i;
    return v && v->get_int(i) ? i : 0;
}

bool xfn_inv(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 1) return xfn_fail(frame, "#INV():ARGS#");
    return xfn_done_int(frame, static_cast<std::int32_t>(~static_cast<std::uint32_t>(int_or_zero(args[0]))));
}

constexpr evl_xfn_row logic_rows[] = {
    xfn_row("IF", xfn_if),   xfn_row("AND", xfn_and), xfn_row("OR", xfn_or),   xfn_row("XOR", xfn_xor),
    xfn_row("INV", xfn_inv), xfn_row("SHL", xfn_shl), xfn_row("SHR", xfn_shr),
};

}  // namespace

bool xfn_bitwise::run(evl_call_frame* frame) const {
    xfn_args args(frame);
    if (args.size() != 2) return xfn_fail(frame, "#BITW():ARGS#");
    return xfn_done_int(frame, op(int_or_zero(args[0]), int_or_zero(args[1])));
}

// The count is written by hand and must follow the number of rows above. constinit makes the table
// ready before any dynamic initialization runs.
constinit evl_xfn_library_imp xfn_logic_library(logic_rows, 7);
