/*
 * Implements the list, text, conversion and search functions that expressions call by name, and
 * puts them in one table with handlers defined elsewhere. A call arrives through the ops of a
 * table row; the handler reads the frame's arguments through xfn_args, checks them, and ends in a
 * result or an error text. Work that grows with the data is charged against the run's limits, and
 * copies are charged before they are made. FIND and RANGE walk their arguments with
 * for_each_flattened, REMOVE and EXTRACT share clamp_span, and INSERT and REMOVE ask
 * first_arg_alone whether they may change their target instead of copying it.
 */
#include "lang/xfn_general.h"

#include <cstring>
#include <functional>
#include <typeinfo>

#include "lang/evl_expr.h"
#include "lang/xfn_handlers.h"
#include "lang/xfn_logic.h"
#include "lang/xfn_text.h"
#include "lang/xfn_util.h"

namespace {

anyval new_vector() { return anyval::adopt(anyval_new_vector()); }

// True when a vector of a + b elements stays within the element cap and the
// run's budget.
bool xfn_vector_fits(std::size_t a, std::size_t b) {
    const std::size_t cap = evl_element_cap();
    // Testing b first keeps cap - b from wrapping below zero, and the two tests together keep a +
    // b from overflowing. With a cap of 100, a = 70 and b = 40 fail because 70 is more than 60.
    return b <= cap && a <= cap - b && held_bytes_allow((a + b) * sizeof(anyval));
}

// Visits the arguments after the first as one list, in order: a vector
// argument gives its elements (one level), anything else itself. Nothing is
// copied, so many arguments naming one large vector cost no memory; each
// entry counts into the meter, and the walk stops once the run is past its
// time limit (meter.spent()). visit (position, entry) answers false to stop.
template <class Visit>
void for_each_flattened(const xfn_args& args, run_clock_meter& meter, Visit visit) {
    // Positions number the flattened entries from 0, not the arguments: for (x, [p, q], r) the
    // visitor gets p at 0, q at 1 and r at 2.
    std::size_t pos = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The argument itself is charged as well as its elements, so a long row of empty vectors
        // still uses up the meter.
        if (meter.elements(1)) return;
        const anyval& a = args.at(i);
        // A null argument or element is still visited, as a null pointer, and takes up a position.
        // Visitors have to test the entry before using it.
        if (anyval_vector* v = a ? a->get_vector() : nullptr) {
            for (const anyval& e : *v)
                if (meter.elements(1) || !visit(pos++, e.get())) return;
        } else if (!visit(pos++, a.get())) {
            return;
        }
    }
}

// The integer reading of argument i, or fallback when it is missing, null or does not read.
std::int32_t int_arg(const xfn_args& args, std::size_t i, std::int32_t fallback) {
    std::int32_t v;
    anyval_imp* a = args[i];
    return a && a->get_int(v) ? v : fallback;
}

// Clamps [position, position + count) to a length; the sum is taken in 64 bits.
void clamp_span(std::int32_t position, std::int32_t count, std::size_t length, std::size_t& begin, std::size_t& end) {
    // The result always satisfies begin <= end <= length, which the callers' iterator arithmetic
    // and substr rely on. Position 3 with count 10 on length 5 gives [3, 5); position 9 gives the
    // empty span [5, 5).
    const auto len = static_cast<std::int64_t>(length);
    std::int64_t b = position < 0 ? 0 : position;
    // A negative count stands for everything up to the end: the full length is more than enough
    // from any start, and the clamp below cuts it.
    std::int64_t n = count < 0 ? len : count;
    if (b > len) b = len;
    std::int64_t e = b + n;
    if (e > len) e = len;
    begin = static_cast<std::size_t>(b);
    end = static_cast<std::size_t>(e);
}

// Shared by the type tests. A missing or null argument answers 0 and is not an error, and
// arguments after the first are ignored.
bool is_type(evl_call_frame* frame, bool (*test)(anyval_type)) {
    xfn_args args(frame);
    anyval_imp* a = args[0];
    return xfn_done_int(frame, a && test(a->type_code()) ? 1 : 0);
}

}  // namespace

bool xfn_size(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    anyval_imp* a = args[0];
    if (args.size() != 1 || !a) return xfn_fail(frame, "#SIZE#");
    if (anyval_vector* v = a->get_vector()) return xfn_done_int(frame, static_cast<std::int32_t>(v->size()));
    // The size of a string is its number of bytes, so a character encoded in several bytes counts
    // more than once.
    if (std::string* s = a->get_string()) return xfn_done_int(frame, static_cast<std::int32_t>(s->size()));
    return xfn_fail(frame, "#SIZE#");
}

bool xfn_list(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (xfn_work_spent(args.size(), 0)) return xfn_time_spent(frame);
    anyval out = new_vector();
    // The copy is one level deep, so a vector argument becomes a single element and is not
    // flattened: LIST(1, [2, 3]) has two elements. Without an argument vector the result is an
    // empty list.
    if (args.v) {
        *out->get_vector() = *args.v;
        static_cast<anyval_imp_vector*>(out.get())->recount();
    }
    return xfn_done(frame, std::move(out));
}

bool xfn_int(void*, evl_call_frame* frame) { return xfn_done_int(frame, int_arg(xfn_args(frame), 0, 0)); }

// An int or float comes back as the very same value, keeping its type. A missing or null argument
// gives the int 0, while one that does not read as a number gives the float 0.0.
bool xfn_num(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    anyval_imp* a = args[0];
    if (!a) return xfn_done_int(frame, 0);
    const anyval_type t = a->type_code();
    if (t == anyval_type_int || t == anyval_type_float) return xfn_done(frame, args.at(0));
    double d;
    if (!a->get_double(d)) d = 0.0;
    return xfn_done_float(frame, d);
}

// A string is returned as it is, without a copy; other values are written out as text, and a
// missing or null one becomes the empty string.
bool xfn_str(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    anyval_imp* a = args[0];
    if (!a) return xfn_done(frame, anyval_make_string(std::string()));
    if (a->get_string()) return xfn_done(frame, args.at(0));
    std::string text;
    a->to_text(text);
    return xfn_done(frame, anyval_make_string(std::move(text)));
}

bool xfn_chr(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 1) return xfn_fail(frame, "#CHR:ARGS#");
    // Only the low byte counts, and the cast to unsigned keeps this defined for negative numbers:
    // 321 is 0x141, which leaves 0x41, the letter A. A byte of 0, as from 256 or an unreadable
    // argument, gives the empty string, not a string holding a NUL.
    const char byte = static_cast<char>(static_cast<std::uint32_t>(int_arg(args, 0, 0)) & 0xFFu);
    return xfn_done(frame, anyval_make_string(byte ? std::string(1, byte) : std::string()));
}

bool xfn_isint(void*, evl_call_frame* frame) {
    return is_type(frame, [](anyval_type t) { return t == anyval_type_int; });
}
bool xfn_isnum(void*, evl_call_frame* frame) {
    return is_type(frame, [](anyval_type t) { return t == anyval_type_int || t == anyval_type_float; });
}
bool xfn_isstr(void*, evl_call_frame* frame) {
    return is_type(frame, [](anyval_type t) { return t == anyval_type_string; });
}
bool xfn_isvec(void*, evl_call_frame* frame) {
    return is_type(frame, [](anyval_type t) { return t == anyval_type_vector; });
}

// Gives the 1-based position of the last limit that is not above the value, or 0 when there is
// none. RANGE(5, 1, 3, 7) is 2.
bool xfn_range(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() == 0) return xfn_fail(frame, "#RANGE():ARGS#");
    anyval_imp* x = args[0];
    if (!x) return false;
    double value = 0.0;
    x->get_double(value);
    std::int32_t band = 0;
    run_clock_meter meter;
    for_each_flattened(args, meter, [&](std::size_t i, anyval_imp* e) {
        double t;
        // The walk does not stop at the first larger limit, so the limits need not be sorted: for
        // the value 5, the list 1, 7, 3 gives 3. Entries that do not read as numbers are passed
        // over but keep their position.
        if (e && e->get_double(t) && t <= value) band = static_cast<std::int32_t>(i + 1);
        return true;
    });
    // A walk cut short leaves a band from only part of the list, so the meter has to be asked
    // before the result is given.
    if (meter.spent()) return xfn_time_spent(frame);
    return xfn_done_int(frame, band);
}

// Gives the 0-based position of the first equal entry in the flattened list, or -1: FIND(7, [5,
// 7], 7) is 1. The type of the first argument selects the comparison, text or number.
bool xfn_find(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() == 0) return xfn_fail(frame, "#FIND():ARGS#");
    anyval_imp* x = args[0];
    if (!x) return false;
    // Only the arguments themselves are checked here, and a null one fails the call without an
    // error text. A null element inside a vector argument is let through and simply never matches.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!args[i]) return false;
    std::int32_t found = -1;
    run_clock_meter meter;
    if (const std::string* s = x->get_string()) {
        std::string_view text;
        // The searched text is prepared once, before the walk, and then compared with each entry.
        // Entries that are not strings cannot match it.
        if (!xfn_c_text(*s, meter, text)) return xfn_time_spent(frame);
        for_each_flattened(args, meter, [&](std::size_t i, anyval_imp* e) {
            const std::string* c = e ? e->get_string() : nullptr;
            bool equal = false;
            // A comparison can end early because the meter ran out, which is not the same as
            // unequal. Returning !meter.spent() goes on to the next entry in the one case and ends
            // the walk in the other.
            if (!c || !xfn_c_equal(text, *c, meter, equal) || !equal) return !meter.spent();
            found = static_cast<std::int32_t>(i);
            return false;
        });
        if (meter.spent()) return xfn_time_spent(frame);
        return xfn_done_int(frame, found);
    }
    double d;
    // A value that is neither text nor readable as a number is not an error; it is just not found.
    if (!x->get_double(d)) return xfn_done_int(frame, -1);
    for_each_flattened(args, meter, [&](std::size_t i, anyval_imp* e) {
        double c;
        if (!e || !e->get_double(c) || c != d) return true;
        found = static_cast<std::int32_t>(i);
        return false;
    });
    if (meter.spent()) return xfn_time_spent(frame);
    return xfn_done_int(frame, found);
}

// Cuts a field of bits out of an integer: MASK(100, 2, 3) shifts 100 right by 2 to get 25, then
// keeps the low 3 bits, which gives 1.
bool xfn_mask(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 3) return xfn_fail(frame, "#MASK():ARGS#");
    std::int32_t v, shift, bits;
    if (!args[0] || !args[0]->get_int(v) || !args[1] || !args[1]->get_int(shift) || !args[2] ||
        !args[2]->get_int(bits))
        return false;
    if (bits == 0) return xfn_done_int(frame, 0);
    // The shift is done unsigned so that zeros come in from the left for a negative value: -1
    // shifted by 28 leaves 15. The & 31 keeps the distance below the width of the type, since a
    // larger one is undefined.
    const std::uint32_t shifted = static_cast<std::uint32_t>(v) >> (static_cast<std::uint32_t>(shift) & 31u);
    const std::uint32_t mask = (1u << (static_cast<std::uint32_t>(bits) & 31u)) - 1u;
    return xfn_done_int(frame, static_cast<std::int32_t>(shifted & mask));
}

namespace {
// The first argument when the caller says nobody else can see it change: a
// plain vector or string of its own, which the handler may change in place.
anyval_imp* first_arg_alone(const evl_call_frame* frame, const xfn_args& args) {
    anyval_imp* target = args[0];
    // A count of 0 means the caller vouches for nothing. If it accounts for two references and the
    // value has exactly two, nobody else holds it; a third one means another holder could see the
    // change, so the handler must copy.
    if (!target || frame->first_arg_holders <= 0 || target->ref_count() != frame->first_arg_holders) return nullptr;
    // The exact type is compared because the in-place branches cast the target to these two
    // classes, and answering get_vector or get_string alone would not prove that the cast is
    // right.
    const std::type_info* t = &typeid(*target);
    return t == &typeid(anyval_imp_vector) || t == &typeid(anyval_imp_string) ? target : nullptr;
}
}  // namespace

// Puts an item into a vector or a string. A vector item going into a vector is spliced in element
// by element, so INSERT([1, 2], [8, 9], 1) gives [1, 8, 9, 2]. The limits are checked before
// either branch touches the target, so a refused call leaves it unchanged.
bool xfn_insert(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 2 && args.size() != 3) return xfn_fail(frame, "#INSERT#");
    anyval_imp* target = args[0];
    anyval_imp* item = args[1];
    anyval_vector* tv = target ? target->get_vector() : nullptr;
    std::string* ts = target && !tv ? target->get_string() : nullptr;
    if ((!tv && !ts) || !item) return xfn_fail(frame, "#INSERT:ARGS#");
    // Growth past the caps fails before anything is allocated for it.
    if (tv ? !xfn_vector_fits(tv->size(), item->get_vector() ? item->get_vector()->size() : 1)
           : !evl_text_fits(ts->size(), evl_text_bound(item->get_string())))
        return xfn_fail(frame, evl_memory_error);
    // A copy, or a move of the elements or bytes after the place.
    if (tv ? xfn_work_spent(tv->size() + (item->get_vector() ? item->get_vector()->size() : 1), 0)
           : xfn_work_spent(0, ts->size() + evl_text_bound(item->get_string())))
        return xfn_time_spent(frame);
    // A missing or unreadable position becomes -1, and both a negative position and one past the
    // end append.
    const std::int32_t position = args.size() == 3 ? int_arg(args, 2, -1) : -1;
    // An item that is the target itself is never changed while it is read.
    const bool in_place = first_arg_alone(frame, args) != nullptr && item != target;
    if (tv) {
        const std::size_t at =
            position < 0 || static_cast<std::size_t>(position) > tv->size() ? tv->size() : static_cast<std::size_t>(position);
        anyval_vector* iv = item->get_vector();
        const auto pos = static_cast<std::ptrdiff_t>(at);
        if (in_place) {
            // A failed allocation leaves the target as it was.
            if (iv)
                tv->insert(tv->begin() + pos, iv->begin(), iv->end());
            else
                tv->insert(tv->begin() + pos, args.at(1));
            // A list that now holds lists is one a later store could close a
            // cycle through, as after an element store.
            if (iv) {
                for (const anyval& e : *iv) anyval_note_store(target, e.get());
            } else {
                anyval_note_store(target, item);
            }
            // The elements were changed directly through the vector, so the object has to count
            // its contents again. The cast holds because in_place implies the exact type.
            static_cast<anyval_imp_vector*>(target)->recount();
            return xfn_done(frame, args.at(0));
        }
        anyval out = new_vector();
        anyval_vector& ov = *out->get_vector();
        // Reserving the final size first means that the three inserts below fill one allocation
        // and never move what is already there.
        ov.reserve(tv->size() + (iv ? iv->size() : 1));
        ov.insert(ov.end(), tv->begin(), tv->begin() + pos);
        if (iv)
            ov.insert(ov.end(), iv->begin(), iv->end());
        else
            ov.push_back(args.at(1));
        ov.insert(ov.end(), tv->begin() + pos, tv->end());
        static_cast<anyval_imp_vector*>(out.get())->recount();
        return xfn_done(frame, std::move(out));
    }
    const std::size_t at =
        position < 0 || static_cast<std::size_t>(position) > ts->size() ? ts->size() : static_cast<std::size_t>(position);
    const std::string* is = item->get_string();
    std::int32_t b = 0;
    // An item that is not a string goes in as one byte when it reads as an integer other than 0:
    // INSERT("ac", 98, 1) gives "abc". With 0 or an unreadable item nothing is inserted and the
    // text comes out unchanged.
    const bool one_byte = !is && item->get_int(b) && b != 0;
    const char byte = static_cast<char>(static_cast<std::uint32_t>(b) & 0xFFu);
    if (in_place) {
        if (is)
            ts->insert(at, *is);
        else if (one_byte)
            ts->insert(at, 1, byte);
        static_cast<anyval_imp_string*>(target)->recount();
        return xfn_done(frame, args.at(0));
    }
    // One allocation for the copy with its insertion.
    std::string out;
    out.reserve(ts->size() + (is ? is->size() : one_byte ? 1 : 0));
    out.append(*ts, 0, at);
    if (is)
        out.append(*is);
    else if (one_byte)
        out.push_back(byte);
    out.append(*ts, at, std::string::npos);
    return xfn_done(frame, anyval_make_string(std::move(out)));
}

// Drops a span of elements or bytes: REMOVE([5, 6, 7, 8], 1, 2) gives [5, 8]. A missing or
// unreadable position is 0 and a missing or unreadable count is 1, while a negative count removes
// everything from the position on.
bool xfn_remove(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 2 && args.size() != 3) return xfn_fail(frame, "#REMOVE#");
    const std::int32_t position = int_arg(args, 1, 0);
    const std::int32_t count = args.size() == 3 ? int_arg(args, 2, 1) : 1;
    anyval_imp* target = args[0];
    const bool in_place = first_arg_alone(frame, args) != nullptr;
    std::size_t b, e;
    if (anyval_vector* v = target ? target->get_vector() : nullptr) {
        clamp_span(position, count, v->size(), b, e);
        // The charge covers the whole vector, not just the span, since the copy or the closing of
        // the gap can touch everything that stays. It comes before the erase so that a call out of
        // time has changed nothing.
        if (xfn_work_spent(v->size(), 0)) return xfn_time_spent(frame);
        if (in_place) {
            v->erase(v->begin() + static_cast<std::ptrdiff_t>(b), v->begin() + static_cast<std::ptrdiff_t>(e));
            return xfn_done(frame, args.at(0));
        }
        anyval out = new_vector();
        anyval_vector& ov = *out->get_vector();
        ov.reserve(v->size() - (e - b));
        ov.insert(ov.end(), v->begin(), v->begin() + static_cast<std::ptrdiff_t>(b));
        ov.insert(ov.end(), v->begin() + static_cast<std::ptrdiff_t>(e), v->end());
        static_cast<anyval_imp_vector*>(out.get())->recount();
        return xfn_done(frame, std::move(out));
    }
    if (std::string* s = target ? target->get_string() : nullptr) {
        clamp_span(position, count, s->size(), b, e);
        if (xfn_work_spent(0, s->size())) return xfn_time_spent(frame);
        if (in_place) {
            s->erase(b, e - b);
            return xfn_done(frame, args.at(0));
        }
        std::string out;
        out.reserve(s->size() - (e - b));
        out.append(*s, 0, b);
        out.append(*s, e, std::string::npos);
        return xfn_done(frame, anyval_make_string(std::move(out)));
    }
    return xfn_fail(frame, "#REMOVE:ARGS#");
}

// Copies a span out of a string or vector and leaves the target alone. Unlike in REMOVE, a missing
// count means up to the end: EXTRACT("abcdef", 2) gives "cdef", and EXTRACT("abcdef", 4, 9) gives
// "ef".
bool xfn_extract(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 2 && args.size() != 3) return xfn_fail(frame, "#EXTRACT#");
    const std::int32_t position = int_arg(args, 1, 0);
    const std::int32_t count = args.size() == 3 ? int_arg(args, 2, -1) : -1;
    anyval_imp* target = args[0];
    std::size_t b, e;
    if (std::string* s = target ? target->get_string() : nullptr) {
        clamp_span(position, count, s->size(), b, e);
        // Only the span is copied, so only its length is charged; a short piece of a huge text
        // stays cheap.
        if (xfn_work_spent(0, e - b)) return xfn_time_spent(frame);
        return xfn_done(frame, anyval_make_string(s->substr(b, e - b)));
    }
    if (anyval_vector* v = target ? target->get_vector() : nullptr) {
        clamp_span(position, count, v->size(), b, e);
        if (xfn_work_spent(e - b, 0)) return xfn_time_spent(frame);
        anyval out = new_vector();
        out->get_vector()->assign(v->begin() + static_cast<std::ptrdiff_t>(b), v->begin() + static_cast<std::ptrdiff_t>(e));
        static_cast<anyval_imp_vector*>(out.get())->recount();
        return xfn_done(frame, std::move(out));
    }
    return xfn_fail(frame, "#EXTRACT#");
}

bool xfn_strcmp(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 2) return xfn_fail(frame, "#STRCMP#");
    const std::string* a = args[0] ? args[0]->get_string() : nullptr;
    const std::string* b = args[1] ? args[1]->get_string() : nullptr;
    if (!a || !b) return xfn_fail(frame, "#STRCMP:ARG#");
    run_clock_meter meter;
    int order = 0;
    // False here means that the time ran out before the order was known, not that the texts
    // differ; the answer itself is in order.
    if (!xfn_c_order(*a, *b, meter, order)) return xfn_time_spent(frame);
    return xfn_done_int(frame, order);
}

bool xfn_strfind(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 2) return xfn_fail(frame, "#STRFIND#");
    const std::string* s = args[0] ? args[0]->get_string() : nullptr;
    const std::string* sub = args[1] ? args[1]->get_string() : nullptr;
    if (!s || !sub) return xfn_fail(frame, "#STRFIND:ARG#");
    run_clock_meter meter;
    std::string_view text, part;
    std::int64_t at = -1;
    // The order matters: both views must be filled before the search reads them, and the first
    // step that runs out of time skips the rest. When the part does not occur, the result is -1.
    if (!xfn_c_text(*s, meter, text) || !xfn_c_text(*sub, meter, part) || !xfn_find_text(text, part, meter, at))
        return xfn_time_spent(frame);
    return xfn_done_int(frame, static_cast<std::int32_t>(at));
}

namespace {

// The order of search; no name occurs twice.
constexpr evl_xfn_row general_rows[] = {
    xfn_row("SIZE", xfn_size),       xfn_row("LIST", xfn_list),       xfn_row("INT", xfn_int),
    xfn_row("NUM", xfn_num),         xfn_row("STR", xfn_str),         xfn_row("CHR", xfn_chr),
    xfn_row("ISINT", xfn_isint),     xfn_row("ISNUM", xfn_isnum),     xfn_row("ISSTR", xfn_isstr),
    xfn_row("ISVEC", xfn_isvec),     xfn_row("RANGE", xfn_range),     xfn_row("FIND", xfn_find),
    xfn_row("MASK", xfn_mask),       xfn_row("FLOOR", xfn_floor),     xfn_row("CEIL", xfn_ceil),
    xfn_row("PI", xfn_pi),           xfn_row("ABS", xfn_abs),         xfn_row("SQRT", xfn_sqrt),
    xfn_row("POW", xfn_pow),         xfn_row("LOG", xfn_log),         xfn_row("LOG10", xfn_log10),
    xfn_row("EXP", xfn_exp),         xfn_row("SIN", xfn_sin),         xfn_row("COS", xfn_cos),
    xfn_row("TAN", xfn_tan),         xfn_row("ACOS", xfn_acos),       xfn_row("ASIN", xfn_asin),
    xfn_row("ATAN", xfn_atan),       xfn_row("SUM", xfn_sum),         xfn_row("SUM2", xfn_sum2),
    xfn_row("AVG", xfn_avg),         xfn_row("DISP", xfn_disp),       xfn_row("STDEV", xfn_stdev),
    xfn_row("STDEVN", xfn_stdevn),   xfn_row("MAX", xfn_max),         xfn_row("MIN", xfn_min),
    xfn_row("MAX_T", xfn_max_t),     xfn_row("MIN_T", xfn_min_t),     xfn_row("INSERT", xfn_insert),
    xfn_row("REMOVE", xfn_remove),   xfn_row("EXTRACT", xfn_extract), xfn_row("STRCMP", xfn_strcmp),
    xfn_row("STRFIND", xfn_strfind), xfn_row("MKTIME", xfn_mktime),   xfn_row("RTIME", xfn_rtime_fn),
    xfn_row("DTIME", xfn_dtime_fn),  xfn_row("TIMESTR", xfn_timestr), xfn_row("FORMAT", xfn_format),
};
// The library below is given its row count as a plain number, and lookup trusts it: too small
// would hide the last rows, too large would read past the array. A row added or removed stops the
// build here until the numbers are adjusted.
static_assert(sizeof general_rows / sizeof general_rows[0] == 48);

}  // namespace

constinit evl_xfn_library_imp xfn_general_library(general_rows, 48);

// Tells whether a binding came from the general or the logic table. This works by address because
// lookup hands out a pointer to the ops inside the row itself; a copy of the same hooks would not
// be recognised, and neither are the hooks of user functions.
bool xfn_general_row(const evl_xfn_ops* ops) noexcept {
    for (const evl_xfn_library_imp* lib : {&xfn_general_library, &xfn_logic_library}) {
        // An empty table has no last row, and the range test below would index rows[-1].
        if (lib->row_count <= 0) continue;
        // A total order, for tables that are not one array.
        std::less_equal<const evl_xfn_ops*> le;
        // The rows of a table are contiguous, so comparing with the first and last ops, both
        // included, replaces a scan of the rows.
        if (le(&lib->rows[0].ops, ops) && le(ops, &lib->rows[lib->row_count - 1].ops)) return true;
    }
    return false;
}
