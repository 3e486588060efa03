/*
 * Supplies loop positions and the run time as callable functions whose results can be cached. A
 * lookup creates a small context for one binding; a call reads the processor's current state and
 * leaves a stamp, and the validity check later compares that with the state to decide whether the
 * kept result still holds.
 */
#include "tests/tools/loop_index_library.h"

#include <cstring>
#include <string>

#include "lang/xfn_util.h"
#include "template/htdoc_processor.h"

namespace {
struct loop_function {
    htdoc_processor* owner;
    int level;  // 0 IDX, 1 ROW, 2 COL, -1 TIME
    // Change count at the last successful loop call, or for TIME the run time it last returned.
    std::int32_t cached = 0;
};

void release_fn(void* ctx) { delete static_cast<loop_function*>(ctx); }

bool valid_fn(void* ctx, std::int32_t stamp) {
    auto* f = static_cast<loop_function*>(ctx);
    if (f->level < 0) return f->owner->context && f->owner->context->run_time == f->cached;
    // Both tests are needed: the stamp ties the result to the latest call, the change count shows
    // whether the loops have moved since.
    return stamp == f->cached && f->cached == f->owner->levels[f->level].change_count;
}

bool fail(evl_call_frame* frame, const char* text) {
    if (frame->error) *frame->error = text;
    return false;
}

bool call_fn(void* ctx, evl_call_frame* frame) {
    auto* f = static_cast<loop_function*>(ctx);
    const std::vector<anyval>* args = xfn_args::vector_of(frame->args.get());
    std::size_t argc = args ? args->size() : 0;
    if (f->level < 0) {
        if (argc == 0) {
            f->cached = f->owner->context ? f->owner->context->run_time : 0;
            frame->result = anyval_make_float(static_cast<double>(f->cached));
        } else {
            double t = 0;
            const anyval& a = (*args)[0];
            // Written as !(t >= 0) so that NaN is rejected along with negative numbers.
            if (!a || !a->get_double(t) || !(t >= 0)) return fail(frame, "#TIME:ARG#");
            frame->result = anyval_make_float(t);
        }
        frame->stamp = 0;
        return true;
    }
    std::int32_t n = 0;
    if (argc > 0 && (*args)[0]) {
        std::int32_t v = 0;
        // A null or non-integer argument leaves n at 0, the same as no argument.
        if ((*args)[0]->get_int(v)) n = v;
    }
    const htdoc_context_level& level = f->owner->levels[f->level];
    auto k = static_cast<std::int32_t>(level.scopes.size());
    // Zero and below count back from the last scope. With k = 3, 0 gives 3 and -1 gives 2, while
    // -3 gives 0 and fails, as does 4. Without scopes every n fails.
    if (n <= 0) n += k;
    if (n <= 0 || n > k) return fail(frame, "#!CONTEXT#");
    const htdoc_loop_scope* scope = level.scopes[static_cast<std::size_t>(n - 1)];
    if (!scope || scope->index < 0) return fail(frame, "#!CONTEXT#");
    f->cached = level.change_count;
    frame->result = frame->new_int(scope->index);
    frame->stamp = f->cached;
    return true;
}

const evl_xfn_ops loop_ops = {release_fn, valid_fn, call_fn};
}  // namespace

bool loop_index_library::lookup(const char* name, std::int32_t, evl_xfn_binding& out) {
    out = {};
    int level;
    if (std::strcmp(name, "IDX") == 0) level = 0;
    else if (std::strcmp(name, "ROW") == 0) level = 1;
    else if (std::strcmp(name, "COL") == 0) level = 2;
    else if (std::strcmp(name, "TIME") == 0) level = -1;
    else return false;
    // Each binding gets its own context, since cached belongs to one call site; release_fn deletes
    // it.
    out = {&loop_ops, new loop_function{owner_, level, 0}};
    return true;
}
