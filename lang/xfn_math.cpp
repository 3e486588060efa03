/*
 * Implements the math and statistics functions as small stateless classes behind two shared call
 * bodies. The math body picks an operation by argument count and type, and a class overrides just
 * the forms it supports, the rest failing by default. The statistics body gathers all arguments
 * into one accumulator and then asks the class for its figure. One-line handlers at the end create
 * the object and pass it the frame.
 */
#include "lang/xfn_math.h"

#include <cmath>
#include <typeinfo>

#include "lang/xfn_handlers.h"
#include "lang/xfn_util.h"

// The defaults refuse, so an argument form that a class does not override makes the call return
// false.
bool xfn_math::apply0(anyval&) const { return false; }
bool xfn_math::apply_double(double, anyval&) const { return false; }
// Integers fall back to the double form: the square root of integer 9 goes through here as 9.0 and
// gives the float 3.0. Classes that must keep an integer result override this one.
bool xfn_math::apply_int(std::int32_t a, anyval& result) const { return apply_double(static_cast<double>(a), result); }
bool xfn_math::apply2(double, double, anyval&) const { return false; }

// Up to two arguments are dispatched to the matching form, and an unsupported one returns false;
// three or more fail with the error text instead.
bool xfn_math::call(evl_call_frame* frame) const {
    xfn_args args(frame);
    anyval result;
    bool ok = false;
    switch (args.size()) {
        case 0:
            ok = apply0(result);
            break;
        case 1: {
            anyval_imp* a = args[0];
            if (!a) return false;
            const anyval_type t = a->type_code();
            // A list takes the integer path too, by way of get_int; other types, text among them,
            // are read as double.
            if (t == anyval_type_int || t == anyval_type_vector) {
                std::int32_t i;
                if (!a->get_int(i)) return false;
                ok = apply_int(i, result);
            } else {
                double x;
                if (!a->get_double(x)) return false;
                ok = apply_double(x, result);
            }
            break;
        }
        case 2: {
            double x, y;
            if (!args[0] || !args[0]->get_double(x) || !args[1] || !args[1]->get_double(y)) return false;
            ok = apply2(x, y, result);
            break;
        }
        default:
            return xfn_fail(frame, "#MATH():ARGS#");
    }
    if (!ok) return false;
    return xfn_done(frame, std::move(result));
}

namespace {

bool put(anyval& result, double v) {
    anyval_set_float(result, v);
    return true;
}

// Members with one double operation and no integer one of their own.
#define XFN_MATH_UNARY(cls, expr)                                                              \
    class cls final : public xfn_math {                                                        \
    public:                                                                                    \
        bool apply_double(double x, anyval& r) const override { return put(r, (expr)); }      \
    };
// Arguments outside the domain are not refused: the square root of -1 is stored as a NaN and the
// call succeeds.
XFN_MATH_UNARY(xfn_math_sqrt, std::sqrt(x))
XFN_MATH_UNARY(xfn_math_log, std::log(x))
XFN_MATH_UNARY(xfn_math_log10, std::log10(x))
XFN_MATH_UNARY(xfn_math_sin, std::sin(x))
XFN_MATH_UNARY(xfn_math_cos, std::cos(x))
XFN_MATH_UNARY(xfn_math_tan, std::tan(x))
XFN_MATH_UNARY(xfn_math_acos, std::acos(x))
XFN_MATH_UNARY(xfn_math_asin, std::asin(x))
#undef XFN_MATH_UNARY

class xfn_math_floor final : public xfn_math {
public:
    bool apply_double(double x, anyval& r) const override { return put(r, std::floor(x)); }
    // An integer is already whole, so it is returned as an integer; the double form returns a
    // float even for a whole result.
    bool apply_int(std::int32_t a, anyval& r) const override {
        anyval_set_int(r, a);
        return true;
    }
};

class xfn_math_ceil final : public xfn_math {
public:
    bool apply_double(double x, anyval& r) const override { return put(r, std::ceil(x)); }
    bool apply_int(std::int32_t a, anyval& r) const override {
        anyval_set_int(r, a);
        return true;
    }
};

class xfn_math_pi final : public xfn_math {
public:
    // With no other form overridden, a call with one argument ends in the refusing default.
    bool apply0(anyval& r) const override { return put(r, 3.141592653589793); }
};

class xfn_math_abs final : public xfn_math {
public:
    bool apply_double(double x, anyval& r) const override { return put(r, std::fabs(x)); }
    // In unsigned arithmetic the most negative integer stays itself.
    bool apply_int(std::int32_t a, anyval& r) const override {
        // For -5, u is 4294967291 and 0u - u wraps to 5. Negating the signed value would overflow
        // for the most negative integer.
        const auto u = static_cast<std::uint32_t>(a);
        anyval_set_int(r, static_cast<std::int32_t>(a < 0 ? 0u - u : u));
        return true;
    }
};

class xfn_math_pow final : public xfn_math {
public:
    bool apply2(double x, double y, anyval& r) const override { return put(r, std::pow(x, y)); }
};

class xfn_math_exp final : public xfn_math {
public:
    // Without arguments the result is the constant e itself.
    bool apply0(anyval& r) const override { return put(r, 2.718281828459045); }
    bool apply_double(double x, anyval& r) const override { return put(r, std::exp(x)); }
};

class xfn_math_atan final : public xfn_math {
public:
    // With 1.0 as the x coordinate this equals the plain arc tangent.
    bool apply_double(double x, anyval& r) const override { return put(r, std::atan2(x, 1.0)); }
    // The first argument is the y coordinate.
    bool apply2(double y, double x, anyval& r) const override { return put(r, std::atan2(y, x)); }
};

// Statistics members.
#define XFN_STAT(cls, expr)                                                           \
    class cls final : public xfn_stat {                                               \
    public:                                                                           \
        double result(const xfn_stat_accumulator& a) const override { return (expr); } \
    };
// Deviation figures check the count first, because xfn_stat_deviation_sum divides by it. For
// readings 2 and 4, disp gives 2, stdev sqrt(2 / 1), about 1.414, and stdevn sqrt(2 / 2) = 1.
XFN_STAT(xfn_stat_sum, a.sum)
XFN_STAT(xfn_stat_sum2, a.sum_sq)
XFN_STAT(xfn_stat_avg, a.sum / a.count)
XFN_STAT(xfn_stat_disp, a.count == 0.0 ? 0.0 : xfn_stat_deviation_sum(a))
XFN_STAT(xfn_stat_stdev, a.count > 1.0 ? std::sqrt(xfn_stat_deviation_sum(a) / (a.count - 1.0)) : 0.0)
XFN_STAT(xfn_stat_stdevn, a.count == 0.0 ? 0.0 : std::sqrt(xfn_stat_deviation_sum(a) / a.count))
XFN_STAT(xfn_stat_max, a.maximum)
XFN_STAT(xfn_stat_min, a.minimum)
XFN_STAT(xfn_stat_max_t, a.time_max)
XFN_STAT(xfn_stat_min_t, a.time_min)
#undef XFN_STAT

double plain_reading(const anyval& v) {
    double d;
    // A null or unreadable value becomes 0.0 and is still added as a reading, so it weighs on
    // averages and extremes.
    return v && v->get_double(d) ? d : 0.0;
}

// The elements of a list into acc, a piece at a time passed to the run's
// countdown, so that each piece stays a loop of its own; past the run's time
// limit the call fails (false). Out of line, so that a call on a few numbers
// stays as short as it was.
[[gnu::noinline]] bool add_list(evl_call_frame* frame, const anyval_vector& v, xfn_stat_accumulator& acc) {
    const std::size_t n = v.size();
    for (std::size_t at = 0; at < n;) {
        // Comparing the remainder n - at avoids an overflow that at + xfn_walk_piece could have
        // near the top of the range.
        const std::size_t end = n - at > xfn_walk_piece ? at + xfn_walk_piece : n;
        // The piece is charged before it is read, so a spent limit stops the walk without adding
        // it.
        if (xfn_work_spent(end - at, 0)) return xfn_time_spent(frame);
        // This inner loop is what advances the outer one.
        for (; at < end; ++at) acc.add(plain_reading(v[at]));
    }
    return true;
}

}  // namespace

// The count must not be zero. Readings 2 and 4 give sum 6 and sum of squares 20, so 20 - 36 / 2 =
// 2. Rounding can push nearly equal readings slightly below zero; the clamp keeps the square roots
// of the callers from giving NaN.
double xfn_stat_deviation_sum(const xfn_stat_accumulator& acc) {
    const double d = acc.sum_sq - acc.sum * acc.sum / acc.count;
    return d < 0.0 ? 0.0 : d;
}

bool xfn_stat::call(evl_call_frame* frame) const {
    xfn_args args(frame);
    xfn_stat_accumulator acc;
    // The arguments themselves were steps of their own; the elements of a
    // list are the call's work.
    for (std::size_t i = 0; i < args.size(); ++i) {
        anyval_imp* a = args[i];
        // A null argument is skipped and not counted, whereas a null element inside a list counts
        // as 0.0.
        if (!a) continue;
        // Plain numbers are most arguments: tell them apart without a dynamic_cast.
        const std::type_info* t = &typeid(*a);
        // typeid matches the exact class, so a class derived from these takes the slower tests
        // below.
        if (t == &typeid(anyval_imp_int) || t == &typeid(anyval_imp_float)) {
            acc.add(plain_reading(args.at(i)));
        } else if (auto* s = dynamic_cast<evl_stat_value*>(a)) {
            // An argument that already carries an accumulator is merged whole, not read as a
            // single number.
            acc.merge(s->acc);
        } else if (anyval_vector* v = a->get_vector()) {
            if (!add_list(frame, *v, acc)) return false;
        } else {
            // Whatever is left, such as text, is one reading, 0.0 if it has no numeric value.
            acc.add(plain_reading(args.at(i)));
        }
    }
    return xfn_done_float(frame, result(acc));
}

// Serves both families, since each offers call(frame). The objects hold no state, so a temporary
// per call is enough, and the context pointer is ignored.
#define XFN_MATH_ROW(fn, cls) \
    bool fn(void*, evl_call_frame* frame) { return cls().call(frame); }
XFN_MATH_ROW(xfn_floor, xfn_math_floor)
XFN_MATH_ROW(xfn_ceil, xfn_math_ceil)
XFN_MATH_ROW(xfn_pi, xfn_math_pi)
XFN_MATH_ROW(xfn_abs, xfn_math_abs)
XFN_MATH_ROW(xfn_sqrt, xfn_math_sqrt)
XFN_MATH_ROW(xfn_pow, xfn_math_pow)
XFN_MATH_ROW(xfn_log, xfn_math_log)
XFN_MATH_ROW(xfn_log10, xfn_math_log10)
XFN_MATH_ROW(xfn_exp, xfn_math_exp)
XFN_MATH_ROW(xfn_sin, xfn_math_sin)
XFN_MATH_ROW(xfn_cos, xfn_math_cos)
XFN_MATH_ROW(xfn_tan, xfn_math_tan)
XFN_MATH_ROW(xfn_acos, xfn_math_acos)
XFN_MATH_ROW(xfn_asin, xfn_math_asin)
XFN_MATH_ROW(xfn_atan, xfn_math_atan)
XFN_MATH_ROW(xfn_sum, xfn_stat_sum)
XFN_MATH_ROW(xfn_sum2, xfn_stat_sum2)
XFN_MATH_ROW(xfn_avg, xfn_stat_avg)
XFN_MATH_ROW(xfn_disp, xfn_stat_disp)
XFN_MATH_ROW(xfn_stdev, xfn_stat_stdev)
XFN_MATH_ROW(xfn_stdevn, xfn_stat_stdevn)
XFN_MATH_ROW(xfn_max, xfn_stat_max)
XFN_MATH_ROW(xfn_min, xfn_stat_min)
XFN_MATH_ROW(xfn_max_t, xfn_stat_max_t)
XFN_MATH_ROW(xfn_min_t, xfn_stat_min_t)
#undef XFN_MATH_ROW
