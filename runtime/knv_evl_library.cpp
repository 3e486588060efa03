/*
 * Implements the built-in functions that expressions call by name, from loop indices and run times
 * to data source reads and event filters. A lookup walks a fixed table, creates a function object,
 * gives it the library's owner and hands it back behind three plain callbacks. A call unpacks the
 * argument vector, checks it, usually asks the owner's data source, and then either stores a
 * result and a stamp in the frame or returns false, mostly with an error text. Some functions
 * remember a run time or change counter to judge whether an earlier result still holds.
 */
#include "runtime/knv_evl_library.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "core/numtext.h"
#include "core/path.h"
#include "core/run_clock.h"
#include "core/text_file.h"
#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "lang/xfn_stat.h"
#include "platform/file/file.h"
#include "runtime/knv_data_source.h"

namespace {

// Returns false in every case, so a caller can report and leave in one statement. A null text
// leaves the frame's error as it was, which makes the call fail without a message of its own.
bool fail(evl_call_frame* frame, const char* text) {
    if (frame->error && text) frame->error->assign(text);
    return false;
}

// Stamp 0 suits functions whose is_valid ignores the stamp; knv_context_function compares stamps
// and therefore sets its own.
bool succeed(evl_call_frame* frame) {
    frame->stamp = 0;
    return true;
}

// Gives null for a missing vector, an index at or past argc, and an empty slot alike, so callers
// need one test for all three. The pointer is borrowed from the vector.
anyval_imp* arg(anyval_vector* args, int argc, int i) {
    return (args && i < argc && static_cast<std::size_t>(i) < args->size()) ? (*args)[static_cast<std::size_t>(i)].get()
                                                                               : nullptr;
}

// True when argc is 0, so a function that needs arguments must check the count as well.
bool all_present(anyval_vector* args, int argc) {
    for (int i = 0; i < argc; ++i)
        if (!arg(args, argc, i)) return false;
    return true;
}

// No owner, no context and no data source all come back as null, which lets each function cover
// them with a single error text.
knv_evl_data_source* source_of(knv_evl_owner* owner) {
    return owner && owner->has_context() ? owner->data_source() : nullptr;
}

// The texts of one function in the common pattern: count, data source, operation.
struct pattern_texts {
    const char* args;
    const char* no_source;
    const char* failed;
};

// ---- DEBUG, READLIST ----

class fn_DEBUG final : public knv_evl_function {
public:
    // Takes any number of arguments and joins their texts without a separator. The text goes to
    // the owner as a message, while the expression itself gets the integer 0; without an owner the
    // text is dropped and the call still succeeds.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        std::string text = "DEBUG:";
        // The size cap inside counts all of text, so the arguments share one limit instead of
        // having one each.
        for (int i = 0; i < argc; ++i) format_debug_value(arg(args, argc, i), text);
        // The walk stops at the run's time limit, and so does the call.
        if (run_clock_expired()) return fail(frame, evl_time_spent_text);
        if (owner) owner->put_message(text.c_str());
        anyval_set_int(frame->result, 0);
        return succeed(frame);
    }
};

// Counts the READLIST calls now evaluating on this thread. It can't be a member: each lookup
// creates its own function object, so a nested call would start again from 0.
thread_local int t_readlist_depth = 0;

class fn_READLIST final : public knv_evl_function {
public:
    // Evaluates each non-blank line of a file as an expression and returns a vector with one
    // element per such line. A line that fails to compile or compute leaves an error string in its
    // place and the rest still run; bad arguments, no context, an unreadable file and the limits
    // fail the whole call.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        anyval_imp* first = arg(args, argc, 0);
        std::string* name = first ? first->get_string() : nullptr;
        if (argc < 1 || !name) return fail(frame, "#READLIST:ARGS#");
        if (!owner || !owner->has_context()) return fail(frame, nullptr);
        std::string path;
        // A name without a root is resolved against the template folder; a rooted one is used as
        // it stands.
        if (path_root_length(name->c_str()) == 0) {
            path = owner->template_folder();
            path_append(path, *name);
        } else {
            path = *name;
        }
        std::string text;
        // A file that reads itself, directly or through others, must end.
        if (t_readlist_depth >= knv_readlist_max_nesting) {
            // Line -1 marks an error that concerns the whole file and not one of its lines.
            format_readlist_error(text, path.c_str(), -1, "nested too deeply");
            return fail(frame, text.c_str());
        }
        // A file read costs far more than a step: past the run's time, none.
        if (run_clock_spent_now()) return fail(frame, evl_time_spent_text);
        // Totals that successive reads add to. When the owner supplies none, only the limits on a
        // single file and on nesting apply.
        htdoc_list_reads* run = owner->list_reads();
        std::size_t most = knv_readlist_max_bytes;
        if (run) {
            if (run->files >= knv_readlist_run_max_files || run->bytes >= knv_readlist_run_max_bytes) {
                format_readlist_error(text, path.c_str(), -1, "too much read in this run");
                return fail(frame, text.c_str());
            }
            // What is left of the run's byte budget narrows the limit for this file: with 100
            // bytes left and a larger file limit, most becomes 100. The subtraction can't wrap,
            // because the check above has returned once bytes reaches the maximum.
            most = static_cast<std::size_t>(std::min<std::uint64_t>(most, knv_readlist_run_max_bytes - run->bytes));
            // Counted before the read, so a file that can't be opened still uses up one of the
            // run's files.
            ++run->files;
        }
        std::string file_text, why;
        const file_read_result read = file_read_regular(path_to_native(path), file_text, most, knv_readlist_max_ms, why);
        // Added before the result is tested, so bytes delivered by a read that then failed count
        // too.
        if (run) run->bytes += file_text.size();
        if (read != file_read_result::ok) {
            format_readlist_error(text, path.c_str(), -1, "error opening file");
            return fail(frame, text.c_str());
        }
        text_fold(file_text);
        // The destructor lowers the depth on every way out of the loop below, including the time
        // limit return. The failures above leave before the depth is raised and need no undoing.
        struct depth_guard {
            depth_guard() { ++t_readlist_depth; }
            ~depth_guard() { --t_readlist_depth; }
        } depth;

        anyval result;
        anyval_set_vector(result, 0);
        // Refers to the vector inside result, so result must not be moved or reassigned until the
        // loop is done.
        anyval_vector& out = *result->get_vector();
        evl_compiler compiler;
        std::istringstream in(file_text);
        int line_no = 0;
        std::string line;
        // The stream is good even for an empty text, so the body runs at least once; the empty
        // line it then reads is skipped as blank, and the result is an empty vector. The empty
        // piece after a final newline is dropped in the same way.
        while (in.good()) {
            // Each line is a step of the run, however little it computes.
            if (run_clock_spent()) return fail(frame, evl_time_spent_text);
            ++line_no;
            std::getline(in, line);
            std::size_t start = line.find_first_not_of(" \t\r\n");
            if (start == std::string::npos) continue;
            rc_ptr<evl_user_function> f = evl_user_function::make();
            f->text = line.substr(start);
            anyval element;
            // Compiles from the function's own copy, since the next getline overwrites line. A
            // compile that returns 0 but leaves no body also counts as a syntax error.
            if (compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()) != 0 || !f->body) {
                format_readlist_error(text, path.c_str(), line_no, "syntax error");
                element = anyval_make_string(text);
            } else {
                // Binding must come before computing. The computed expression may itself call
                // READLIST, and that is where the depth counter takes effect.
                owner->bind_function(f.get());
                std::string error;
                anyval value;
                if (!owner->compute_expression(f.get(), value, &error) || !value) {
                    // The fallback text covers a failure that gave no message and a computation
                    // that reported success without a value.
                    format_readlist_error(text, path.c_str(), line_no, error.empty() ? "compute error" : error.c_str());
                    element = anyval_make_string(text);
                } else {
                    element = std::move(value);
                }
            }
            out.push_back(std::move(element));
        }
        frame->result = std::move(result);
        return succeed(frame);
    }
};

// ---- IDX, ROW, COL ----

class knv_context_function final : public knv_evl_function {
public:
    // The level comes from the function table: 0 for IDX, 1 for ROW and 2 for COL.
    explicit knv_context_function(unsigned level) : level_(level) {}

    // A result holds only if it carries the stamp of this object's last successful call and the
    // owner's counter for the level has not moved since. Once a later call records a different
    // counter, earlier stamps stop matching.
    bool is_valid(std::int32_t stamp) override {
        return owner && stamp == cached_ && cached_ == owner->change_counter(level_);
    }

    // The index of the loop at n (0 innermost, negative outward, positive from
    // the outermost), or -1 when no such loop is open.
    std::int32_t loop_index(std::int32_t n) {
        if (!owner || level_ > 2) return -1;
        int k = owner->loop_count(level_);
        if (k < 0) return -1;
        long long pos = n;
        // With k = 3 open loops, n = 0 becomes 3 (the innermost), n = -1 becomes 2, and n = -3
        // becomes 0 and is refused. A positive n is used directly: 1 is the outermost and 4 is
        // refused.
        if (pos <= 0) {
            pos += k;
            if (pos <= 0) return -1;
        }
        if (pos > k) return -1;
        std::int32_t index = -1;
        if (!owner->loop_index(level_, static_cast<int>(pos), index)) return -1;
        return index;
    }

    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        std::int32_t n = 0;
        anyval_imp* a = arg(args, argc, 0);
        std::int32_t v;
        // A missing argument, or one that gives no integer, leaves n at 0 and so means the
        // innermost loop; it is not an error.
        if (argc >= 1 && a && a->get_int(v)) n = v;
        std::int32_t index = owner && owner->has_context() ? loop_index(n) : -1;
        if (index < 0) return fail(frame, "#!CONTEXT#");
        cached_ = owner->change_counter(level_);
        // The call node's last index object is written again when nobody
        // else holds it: a page asks these once per cell.
        frame->result = frame->new_int(index);
        // The same counter goes into the frame and into cached_, because is_valid compares the
        // two. Calling succeed here would overwrite the stamp with 0.
        frame->stamp = cached_;
        return true;
    }

private:
    unsigned level_;
    std::int32_t cached_ = 0;
};

// ---- TIME ----

class fn_TIME final : public knv_evl_function {
public:
    // Compares with the run time recorded by the form without arguments; the other forms leave
    // cached_ untouched.
    bool is_valid(std::int32_t) override { return owner && owner->has_context() && owner->run_time() == cached_; }
    // Without arguments this gives the run time. With one, a data value or an event gives its own
    // time, and anything else must convert to a number that is not negative.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (!owner || !owner->has_context()) return fail(frame, nullptr);
        if (argc == 0) {
            cached_ = owner->run_time();
            anyval_set_float(frame->result, static_cast<double>(cached_));
            return succeed(frame);
        }
        anyval_imp* a = arg(args, argc, 0);
        if (auto* dv = dynamic_cast<knv_data_value*>(a)) {
            anyval t;
            double seconds = 0.0;
            // A data value that can supply no time yields 0 seconds instead of an error.
            if (dv->time_value(t) && t) t->get_double(seconds);
            anyval_set_float(frame->result, seconds);
            return succeed(frame);
        }
        if (auto* ev = dynamic_cast<knv_event_ref*>(a)) {
            anyval_set_float(frame->result, ev->time);
            return succeed(frame);
        }
        double d;
        // NaN needs its own test, because d < 0 is false for it.
        if (!a || !a->get_double(d) || std::isnan(d) || d < 0) return fail(frame, "#TIME:ARG#");
        anyval_set_float(frame->result, d);
        return succeed(frame);
    }

private:
    std::int32_t cached_ = 0;
};

// ---- CHAN ----

class fn_CHAN final : public knv_evl_function {
public:
    // A single argument that is a data value or an event already knows its channel, so it is
    // answered without the data source. Everything else, including any other single argument, goes
    // through make_channel_ref.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (argc < 1 || argc > 4) return fail(frame, "#CHAN:ARGS#");
        anyval_imp* channel = arg(args, argc, 0);
        if (!channel) return fail(frame, nullptr);
        if (argc == 1) {
            if (auto* dv = dynamic_cast<knv_data_value*>(channel)) {
                anyval ref;
                dv->channel_ref(ref);
                if (!ref) return fail(frame, "#CHAN:NULL#");
                frame->result = std::move(ref);
                return succeed(frame);
            }
            if (auto* ev = dynamic_cast<knv_event_ref*>(channel)) {
                frame->result.attach(knv_chan_ref::create(ev->address));
                return succeed(frame);
            }
        }
        // Arguments beyond argc are passed on as null, but one that is counted and yet empty is an
        // error. Each position has its own text, so the message tells which one was missing.
        if (argc >= 2 && !arg(args, argc, 1)) return fail(frame, "#CHAN:BAD ATTR#");
        if (argc >= 3 && !arg(args, argc, 2)) return fail(frame, "#CHAN:BAD NODE#");
        if (argc >= 4 && !arg(args, argc, 3)) return fail(frame, "#CHAN:BAD OBJ#");
        knv_evl_data_source* ds = source_of(owner);
        if (!ds) return fail(frame, "#CHAN:NULL DATASRC#");
        anyval ref;
        if (!ds->make_channel_ref(channel, arg(args, argc, 1), arg(args, argc, 2), arg(args, argc, 3), ref) || !ref)
            return fail(frame, "#CHAN:BAD CHANNEL#");
        frame->result = std::move(ref);
        return succeed(frame);
    }
};

// ---- names, current values, archive reads, statistics ----

using ref_reader = bool (knv_evl_data_source::*)(anyval_imp*, anyval&);

// One class body serves all functions that turn a single argument into a value through one data
// source method. The texts parameter is a reference, so the objects bound to it need static
// storage, as the constants below have.
template <const pattern_texts& texts, ref_reader reader>
class fn_reference final : public knv_evl_function {
public:
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (argc != 1 || !all_present(args, argc)) return fail(frame, texts.args);
        knv_evl_data_source* ds = source_of(owner);
        if (!ds) return fail(frame, texts.no_source);
        // The reader fills a local, so a failed read leaves frame->result as it was. Success with
        // an empty value is treated as failure; the other data source functions follow the same
        // pattern.
        anyval out;
        if (!(ds->*reader)(arg(args, argc, 0), out) || !out) return fail(frame, texts.failed);
        frame->result = std::move(out);
        return succeed(frame);
    }
};

constexpr pattern_texts name_texts{"#NAME:ARGS#", "#NAME:NULL DATASRC#", "#NAME: BAD CHANNEL#"};
constexpr pattern_texts node_texts{"#NODE:ARGS#", "#NODE:NULL DATASRC#", "#NODE: BAD CHANNEL#"};
constexpr pattern_texts attr_texts{"#ATTR:ARGS#", "#ATTR:NULL DATASRC#", "#ATTR: BAD CHANNEL#"};
constexpr pattern_texts chcode_texts{"#CHCODE:ARGS#", "#CHCODE:NULL DATASRC#", "#CHCODE: BAD CHANNEL#"};
constexpr pattern_texts chunit_texts{"#CHUNIT:ARGS#", "#CHUNIT:NULL DATASRC#", "#CHUNIT: BAD CHANNEL#"};

using fn_NAME = fn_reference<name_texts, &knv_evl_data_source::channel_name>;
using fn_NODE = fn_reference<node_texts, &knv_evl_data_source::node_name>;
using fn_ATTR = fn_reference<attr_texts, &knv_evl_data_source::attr_name>;
using fn_CHCODE = fn_reference<chcode_texts, &knv_evl_data_source::channel_code>;
using fn_CHUNIT = fn_reference<chunit_texts, &knv_evl_data_source::channel_unit>;

class fn_OBJECT final : public knv_evl_function {
public:
    // One argument asks for the object name of a channel; two build an object reference. The forms
    // fail with different texts.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (argc < 1 || argc > 2 || !all_present(args, argc)) return fail(frame, "#OBJECT:ARGS#");
        knv_evl_data_source* ds = source_of(owner);
        if (!ds) return fail(frame, "#OBJECT:NULL DATASRC#");
        anyval out;
        if (argc == 1) {
            if (!ds->object_name(arg(args, argc, 0), out) || !out) return fail(frame, "#OBJECT: BAD CHANNEL#");
        } else if (!ds->make_object_ref(arg(args, argc, 0), arg(args, argc, 1), out) || !out) {
            return fail(frame, "#OBJECT: BAD NAME#");
        }
        frame->result = std::move(out);
        return succeed(frame);
    }
};

// Results that hold for one run: valid while the run time is the one of the last success.
class run_cached_function : public knv_evl_function {
public:
    bool is_valid(std::int32_t) override { return owner && owner->has_context() && owner->run_time() == cached_; }

protected:
    // Dereferences owner without a test, so call it only after source_of has returned a source.
    // The callers also wait until the read has succeeded, so a failed call doesn't change which
    // run counts as cached.
    void remember_run() { cached_ = owner->run_time(); }

private:
    std::int32_t cached_ = 0;
};

class fn_GETVAL final : public run_cached_function {
public:
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (argc != 1 || !all_present(args, argc)) return fail(frame, "#GETVAL:ARGS#");
        knv_evl_data_source* ds = source_of(owner);
        if (!ds) return fail(frame, "#GETVAL:NULL DATASRC#");
        anyval out;
        if (!ds->current_value(arg(args, argc, 0), out) || !out) return fail(frame, "#GETVAL:ERROR#");
        remember_run();
        frame->result = std::move(out);
        return succeed(frame);
    }
};

template <bool last>
class fn_read_values final : public knv_evl_function {
public:
    // With two arguments both variants make the same read_value_at call, with null as the third
    // value. With three, LASTVAL passes the third argument to that same method, while READVAL
    // switches to read_values_between.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        const pattern_texts& t = last ? lastval_texts : readval_texts;
        if (argc < 2 || argc > 3 || !all_present(args, argc)) return fail(frame, t.args);
        knv_evl_data_source* ds = source_of(owner);
        if (!ds) return fail(frame, t.no_source);
        anyval out;
        bool ok;
        if (argc == 2)
            ok = ds->read_value_at(arg(args, argc, 0), arg(args, argc, 1), nullptr, out);
        else if (last)
            ok = ds->read_value_at(arg(args, argc, 0), arg(args, argc, 1), arg(args, argc, 2), out);
        else
            ok = ds->read_values_between(arg(args, argc, 0), arg(args, argc, 1), arg(args, argc, 2), out);
        if (!ok || !out) return fail(frame, t.failed);
        frame->result = std::move(out);
        return succeed(frame);
    }

private:
    static constexpr pattern_texts readval_texts{"#READVAL:ARGS#", "#READVAL:NULL DATASRC#", "#READVAL:ERROR#"};
    static constexpr pattern_texts lastval_texts{"#LASTVAL:ARGS#", "#LASTVAL:NULL DATASRC#", "#LASTVAL:ERROR#"};
};
using fn_READVAL = fn_read_values<false>;
using fn_LASTVAL = fn_read_values<true>;

class knv_evl_function_rxstat : public knv_evl_function {
public:
    // Shared body of RNSTAT and RTSTAT, which is why both report errors under the name RSTAT. The
    // result carries the whole accumulator and shows its count as the plain value.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (argc != 3 || !all_present(args, argc)) return fail(frame, "#RSTAT:ARGS#");
        if (!source_of(owner)) return fail(frame, "#RSTAT:NULL DATASRC#");
        xfn_stat_accumulator acc;
        if (!statistics(arg(args, argc, 0), arg(args, argc, 1), arg(args, argc, 2), &acc))
            return fail(frame, "#RSTAT:ERROR#");
        evl_stat_value* v = evl_stat_value::create();
        v->acc = acc;
        v->value = acc.count;
        frame->result.attach(v);
        return succeed(frame);
    }
    virtual bool statistics(anyval_imp* channel, anyval_imp* t1, anyval_imp* t2, xfn_stat_accumulator* acc) = 0;
};

template <int mode>
class fn_stat final : public knv_evl_function_rxstat {
public:
    bool statistics(anyval_imp* channel, anyval_imp* t1, anyval_imp* t2, xfn_stat_accumulator* acc) override {
        // The source is used without a null test because call has already failed when there is
        // none; any new caller must make that check first. RNSTAT passes mode 0 and RTSTAT mode 1.
        return source_of(owner)->statistics(channel, t1, t2, mode, acc);
    }
};
using fn_RNSTAT = fn_stat<0>;
using fn_RTSTAT = fn_stat<1>;

// ---- SELCHAN, EVENTS, EFILTER, ETYPE, SEVERITY ----

class fn_SELCHAN final : public knv_evl_function {
public:
    // Accepts node, object and kind, or a channel reference and a kind. In the short form, node
    // and object are taken from the reference's address and wrapped as integers, so
    // select_channels gets three values either way.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (argc < 2 || argc > 3) return fail(frame, "#SELCHAN:ARGS#");
        knv_evl_data_source* ds = source_of(owner);
        if (!ds) return fail(frame, "#SELCHAN:NULL DATASRC#");
        if (!all_present(args, argc)) return fail(frame, "#SELCHAN:ARG#");
        anyval node, object, kind;
        if (argc == 3) {
            node = anyval::share(arg(args, argc, 0));
            object = anyval::share(arg(args, argc, 1));
            kind = anyval::share(arg(args, argc, 2));
        } else {
            auto* ref = dynamic_cast<knv_chan_ref*>(arg(args, argc, 0));
            if (!ref) return fail(frame, "#SELCHAN:ARG#");
            node = anyval_make_int(ref->address.node);
            object = anyval_make_int(ref->address.object);
            kind = anyval::share(arg(args, argc, 1));
        }
        anyval out;
        if (!ds->select_channels(node.get(), object.get(), kind.get(), out) || !out) return fail(frame, "#SELCHAN:ERROR#");
        frame->result = std::move(out);
        return succeed(frame);
    }
};

class fn_EVENTS final : public run_cached_function {
public:
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        if (argc < 1 || argc > 2 || !all_present(args, argc)) return fail(frame, "#EVENTS:ARGS#");
        knv_evl_data_source* ds = source_of(owner);
        if (!ds) return fail(frame, "#EVENTS:NULL DATASRC#");
        anyval out;
        // With one argument the second arg call gives null, since index 1 is not below argc.
        if (!ds->read_events(arg(args, argc, 0), arg(args, argc, 1), out) || !out) return fail(frame, "#EVENTS: ERROR#");
        remember_run();
        frame->result = std::move(out);
        return succeed(frame);
    }
};

class fn_EFILTER final : public knv_evl_function {
public:
    // The position of an argument decides both the field it fills and the text reported when it
    // doesn't convert, so the texts array and the switch must keep the same order. Fewer than
    // seven arguments leave the remaining fields as create set them, and further ones are ignored.
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        static const char* const texts[7] = {"#EFILTER:MIN_T#",  "#EFILTER:MAX_T#",     "#EFILTER:MIN_SEV#",
                                             "#EFILTER:MAX_SEV#", "#EFILTER:CH_MASK#", "#EFILTER:CODE_MASK#",
                                             "#EFILTER:TXT_MASK#"};
        rc_ptr<knv_filter_ref> f = rc_ptr<knv_filter_ref>::adopt(knv_filter_ref::create());
        int n = argc < 7 ? argc : 7;
        for (int i = 0; i < n; ++i) {
            anyval_imp* a = arg(args, argc, i);
            bool ok = a != nullptr;
            if (ok) {
                switch (i) {
                    case 0: ok = a->get_double(f->min_time); break;
                    case 1: ok = a->get_double(f->max_time); break;
                    case 2: ok = a->get_int(f->min_severity); break;
                    case 3: ok = a->get_int(f->max_severity); break;
                    case 4: ok = a->to_text(f->channel_mask); break;
                    case 5: ok = a->to_text(f->code_mask); break;
                    // Only index 6 gets here, because n is at most 7.
                    default: ok = a->to_text(f->value); break;
                }
            }
            if (!ok) return fail(frame, texts[i]);
        }
        // The texts were copied: the run's work, and what the filter holds.
        if (run_clock_spent((f->value.size() + f->channel_mask.size() + f->code_mask.size()) / run_clock_bytes_per_step))
            return fail(frame, evl_time_spent_text);
        f->recount();
        // Must follow the loop that fills the masks: it counts their capacity, which can grow as
        // text is stored.
        f->masks_counted.add(f->channel_mask.capacity() + f->code_mask.capacity());
        frame->result = std::move(f);
        return succeed(frame);
    }
};

template <bool severity>
class fn_event_field final : public knv_evl_function {
public:
    bool call(evl_call_frame* frame, int argc, anyval_vector* args) override {
        // A wrong count, a null argument and a value that is not an event all leave e null, as
        // dynamic_cast of a null pointer gives null, so one error text covers them.
        auto* e = argc == 1 ? dynamic_cast<knv_event_ref*>(arg(args, argc, 0)) : nullptr;
        if (!e) return fail(frame, severity ? "#SEVERITY:ARGS#" : "#ETYPE:ARGS#");
        anyval_set_int(frame->result, severity ? e->severity : e->type);
        return succeed(frame);
    }
};
using fn_ETYPE = fn_event_field<false>;
using fn_SEVERITY = fn_event_field<true>;

// ---- table and hooks ----

template <class T>
knv_evl_function* make_fn() {
    // The nothrow form returns null when memory runs out, which lookup checks and turns into an
    // ordinary failure.
    return new (std::nothrow) T;
}
template <unsigned level>
knv_evl_function* make_context_fn() {
    // Making the level a template parameter gives each level its own function without arguments,
    // which is the only shape the table's create pointer accepts.
    return new (std::nothrow) knv_context_function(level);
}

// A new function needs one row: the exact name, case included, and a creator that takes no
// arguments.
struct function_row {
    const char* name;
    knv_evl_function* (*create)();
};

// The order is also the order of search.
constexpr function_row function_table[] = {
    {"DEBUG", make_fn<fn_DEBUG>},       {"READLIST", make_fn<fn_READLIST>}, {"IDX", make_context_fn<0>},
    {"ROW", make_context_fn<1>},        {"COL", make_context_fn<2>},        {"TIME", make_fn<fn_TIME>},
    {"CHAN", make_fn<fn_CHAN>},         {"NAME", make_fn<fn_NAME>},         {"NODE", make_fn<fn_NODE>},
    {"OBJECT", make_fn<fn_OBJECT>},     {"ATTR", make_fn<fn_ATTR>},         {"CHCODE", make_fn<fn_CHCODE>},
    {"CHUNIT", make_fn<fn_CHUNIT>},     {"GETVAL", make_fn<fn_GETVAL>},     {"READVAL", make_fn<fn_READVAL>},
    {"LASTVAL", make_fn<fn_LASTVAL>},   {"RNSTAT", make_fn<fn_RNSTAT>},     {"RTSTAT", make_fn<fn_RTSTAT>},
    {"SELCHAN", make_fn<fn_SELCHAN>},   {"EVENTS", make_fn<fn_EVENTS>},     {"EFILTER", make_fn<fn_EFILTER>},
    {"ETYPE", make_fn<fn_ETYPE>},       {"SEVERITY", make_fn<fn_SEVERITY>},
};

// ctx is the knv_evl_function pointer that lookup stored, so casting back to that same base type
// is correct. This ends the object's life; the binding must not be used afterwards.
void ops_release(void* ctx) { delete static_cast<knv_evl_function*>(ctx); }
bool ops_is_valid(void* ctx, std::int32_t stamp) { return static_cast<knv_evl_function*>(ctx)->is_valid(stamp); }
bool ops_call(void* ctx, evl_call_frame* frame) {
    // The exact type test reaches the common vector class without a virtual call. It compares
    // addresses of type information, which may differ between modules for the same type; a miss
    // just falls through to the type_code test.
    anyval_imp* a = frame->args.get();
    anyval_vector* v = !a                                          ? nullptr
                       : &typeid(*a) == &typeid(anyval_imp_vector) ? &static_cast<anyval_imp_vector*>(a)->value
                       : a->type_code() == anyval_type_vector      ? a->get_vector()
                                                                   : nullptr;
    // No arguments, or an argument value that is not a vector, runs as a call with argc 0. The
    // function then decides whether that is valid, as it is for DEBUG and TIME.
    if (!v) return static_cast<knv_evl_function*>(ctx)->call(frame, 0, nullptr);
    // A call has far fewer arguments than this; more would not fit the count.
    if (v->size() > 0x7FFFFFFFu) return false;
    return static_cast<knv_evl_function*>(ctx)->call(frame, static_cast<int>(v->size()), v);
}

}  // namespace

const evl_xfn_ops knv_evl_function_ops = {ops_release, ops_is_valid, ops_call};

// The default for functions that keep no run time or counter: their results stay valid whatever
// the stamp.
bool knv_evl_function::is_valid(std::int32_t) { return true; }

// Clears out first, so every failure leaves an empty binding. Each hit creates a separate object,
// so bindings don't share cached run times or counters; the binding takes it over and frees it
// through ops_release.
bool knv_evl_library::lookup(const char* name, std::int32_t, evl_xfn_binding& out) {
    out = evl_xfn_binding{};
    if (!name) return false;
    for (const function_row& row : function_table) {
        if (std::strcmp(row.name, name) != 0) continue;
        knv_evl_function* f = row.create();
        if (!f) return false;
        // The creators take no arguments, so the owner is set here, before the binding is handed
        // out and any call can be made.
        f->owner = owner_;
        out = evl_xfn_binding{&knv_evl_function_ops, f};
        return true;
    }
    return false;
}

// Appends to out, and the cap counts what is already there. A list holding 1, a null and an empty
// list shows as "[1,(null),[]]".
void format_debug_value(const anyval_imp* value, std::string& out) {
    // An explicit stack, so depth costs heap and not stack; the lists open on
    // it are the ones being shown, and a list met again inside itself shows
    // as "[...]" instead of without end. The text stops past
    // knv_debug_max_bytes, or the string cap when that is less.
    struct open_list {
        // The list pointer is also its key in the open set. The elements pointer reaches into the
        // value itself, so no list may change while the walk runs.
        const anyval_imp* list;
        const anyval_vector* elements;
        std::size_t next;
    };
    std::vector<open_list> stack;
    std::unordered_set<const anyval_imp*> open;
    const std::size_t cap = std::min(evl_string_cap(), knv_debug_max_bytes);
    const anyval_imp* v = value;
    std::string text;
    // The walk is the run's work: each element and each byte shown.
    run_clock_meter meter;
    for (;;) {
        // Leaving here keeps the brackets still open unclosed. Running out of time isn't returned
        // to the caller, which must ask the run clock, as DEBUG does.
        if (out.size() > cap || meter.elements(1)) return;
        auto* m = const_cast<anyval_imp*>(v);
        if (!v) {
            out += "(null)";
        } else if (const std::string* s = m->get_string()) {
            // Past the cap nothing more is shown: a long text stops there.
            const std::size_t shown = std::min(s->size(), cap + 1 - out.size());
            // The text may pass the cap by one byte, so the test at the top of the loop sees the
            // excess and stops. With a cap of 100 and 95 bytes in out, a 20-byte string shows 6 of
            // them, making 101.
            out.append(*s, 0, shown);
            if (meter.bytes(shown)) return;
        } else if (const anyval_vector* vec = m->get_vector()) {
            // Only lists now on the stack are in the set, so one that appears twice side by side
            // is shown in full both times.
            if (!open.insert(v).second) {
                out += "[...]";
            } else {
                out += '[';
                stack.push_back(open_list{v, vec, 0});
            }
        } else {
            v->to_text(text);
            out += text;
        }
        // The next element to show, closing the lists that are done.
        for (;;) {
            if (stack.empty()) return;
            open_list& top = stack.back();
            if (top.next < top.elements->size()) {
                if (top.next) out += ',';
                // The position advances before the element is shown, so after a nested list
                // closes, the walk resumes at the following element.
                v = (*top.elements)[top.next++].get();
                break;
            }
            out += ']';
            // Has to come before pop_back, which destroys the entry that top refers to.
            open.erase(top.list);
            stack.pop_back();
        }
    }
}

void format_readlist_error(std::string& out, const char* path, int line, const char* message) {
    out = "#READLIST(";
    out += path ? path : "";
    out += ':';
    out += format_int(line);
    out += "):";
    out += message ? message : "";
}
