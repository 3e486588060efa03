#include "lang/evl_user_function.h"

#include <new>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

thread_local int t_call_depth = 0;
// The innermost call running on this thread, for the recursion error.
thread_local const evl_user_function* t_running = nullptr;

struct call_depth_guard {
    explicit call_depth_guard(const evl_user_function* f) noexcept : outer(t_running) {
        ++t_call_depth;
        t_running = f;
    }
    ~call_depth_guard() {
        --t_call_depth;
        t_running = outer;
    }
    const evl_user_function* outer;
    call_depth_guard(const call_depth_guard&) = delete;
    call_depth_guard& operator=(const call_depth_guard&) = delete;
};

// Counts the calls of a function that are running; the last one to return
// drops the trees that were replaced meanwhile.
struct running_guard {
    explicit running_guard(evl_user_function* fn) noexcept : f(fn) { ++f->running_; }
    ~running_guard() {
        if (--f->running_ == 0 && !f->retired_.empty()) f->retired_.clear();
    }
    running_guard(const running_guard&) = delete;
    running_guard& operator=(const running_guard&) = delete;
    evl_user_function* f;
};

bool fail_named(std::string* error, const char* prefix, const std::string& name) {
    if (error) {
        error->assign(prefix);
        error->append(name);
        error->push_back('#');
    }
    return false;
}

void uf_release(void* ctx) { static_cast<evl_user_function*>(ctx)->release(); }
bool uf_is_valid(void* ctx, std::int32_t stamp) { return static_cast<evl_user_function*>(ctx)->is_valid(stamp); }
bool uf_call(void* ctx, evl_call_frame* frame) { return static_cast<evl_user_function*>(ctx)->call(frame); }

}  // namespace

const evl_xfn_ops evl_user_function_ops = {uf_release, uf_is_valid, uf_call};

evl_user_function::evl_user_function() : args(evl_expr_localvar::make()) {}

evl_user_function::~evl_user_function() {
    clear_body();
    args.reset();
}

int evl_user_function::call_depth() noexcept { return t_call_depth; }

void evl_recursion_error(std::string& error) {
    static const std::string none;
    fail_named(&error, "#RECURS:", t_running ? t_running->name : none);
}

// Inline: it runs on every call; the refusals are out of the way.
[[gnu::always_inline]] inline bool evl_user_function::may_run(std::string* error, bool check_depth) const {
    // Calls nested within the call depth may still be deep in expressions:
    // the stack left decides too.
    if (!(flags & refused) && body && (!check_depth || (t_call_depth < max_call_depth && stack_has_room()))) [[likely]]
        return true;
    return refuse_run(error);
}

bool evl_user_function::refuse_run(std::string* error) const {
    // Refused, or too deep: the recursion error; else there is no body.
    return fail_named(error, (flags & refused) || body ? "#RECURS:" : "#BADFN:", name);
}

bool evl_user_function::call(evl_call_frame* frame) { return run_call(frame, true); }

bool evl_user_function::replay(evl_call_frame* frame) { return run_call(frame, false); }

// The outermost evaluation on a thread: memory that runs out anywhere below
// fails this evaluation with its text instead of ending the process, and the
// cycles of values made meanwhile are collected when due (every value in use
// is held by a counted reference here). Calls from inside an evaluation go
// straight to their body.
namespace {
template <class Body>
bool outermost_evaluation(std::string* error, Body body) {
    bool ok;
    try {
        ok = body();
    } catch (const std::bad_alloc&) {
        ok = evl_out_of_memory(error);
    } catch (const std::length_error&) {
        ok = evl_out_of_memory(error);
    }
    anyval_collect_cycles_if_due();
    return ok;
}
}  // namespace

[[gnu::always_inline]] inline bool evl_user_function::run_frame(evl_call_frame* frame) {
    call_depth_guard depth(this);
    running_guard running(this);
    std::string own;
    evl_expr_root* root = run(frame->args, frame->error ? *frame->error : own);
    if (!root) return false;
    frame->result = root->result;
    frame->stamp = change_count;
    return true;
}

bool evl_user_function::run_call(evl_call_frame* frame, bool check_depth) {
    settle();
    if (!frame || !may_run(frame->error, check_depth)) return false;
    if (t_call_depth == 0) [[unlikely]]
        return outermost_evaluation(frame->error, [&] { return run_frame(frame); });
    return run_frame(frame);
}

const anyval_imp* evl_user_function::value_without_args(std::string& error, anyval& keep) {
    settle();
    if (!may_run(&error)) return nullptr;
    const anyval_imp* value = nullptr;
    auto evaluate = [&] {
        call_depth_guard depth(this);
        running_guard running(this);
        anyval none;
        evl_expr_root* root = run(none, error);
        if (!root) return false;
        // A tree replaced while it ran goes when the last running call ends.
        if (root != body.get()) keep = root->result;
        value = root->result.get();
        return true;
    };
    if (t_call_depth == 0)
        outermost_evaluation(&error, evaluate);
    else
        evaluate();
    return value;
}


evl_expr_root* evl_user_function::run(anyval& call_args, std::string& error) {
    evl_expr_root* root = body.get();

    bool changed = false;
    for (auto& dep : dependencies) {
        if (!dep->is_still_valid()) {
            evl_invalidate_chain(dep.get());
            changed = true;
        }
    }
    if (call_args && running_ == 1 && args_rewritable(call_args.get())) {
        // The new arguments go into the vector that ARGS already holds; the
        // caller gets its own vector back with the old ones, to clear and reuse.
        std::swap(*args->value->get_vector(), *call_args->get_vector());
    } else if (call_args || args->value) {
        // The vector is taken over: nobody reads a frame's arguments after the call.
        args->value = std::move(call_args);
    }
    if (!args->readers.empty()) args->invalidate_readers();

    if (root->cached && root->result) return root;
    if (!evl_eval(root, error)) return nullptr;
    if (changed) ++change_count;
    return root;
}

// True when the vector that ARGS holds is seen only by the cell and by chains
// of nodes from its readers up that pass it on: the store of the new arguments
// invalidates all of them, so none shows the old vector again, and the vector
// can take the new arguments in place.
bool evl_user_function::args_rewritable(const anyval_imp* fresh) const noexcept {
    const anyval_imp* old = args->value.get();
    if (!old || !fresh || old == fresh) return false;
    if (&typeid(*old) != &typeid(anyval_imp_vector) || &typeid(*fresh) != &typeid(anyval_imp_vector)) return false;
    const std::int32_t holders = old->ref_count();
    std::int32_t known = 1;
    if (known == holders) return true;
    evl_holder_walk walk;
    if (!walk.count_reader_chains(args.get(), old, nullptr, known, holders)) return false;
    return known == holders;
}

bool evl_user_function::is_valid(std::int32_t stamp) const {
    if (stamp != change_count) return false;
    for (const auto& dep : dependencies)
        if (!dep->is_still_valid()) return false;
    return true;
}

void evl_user_function::clear_body() {
    // The tree goes: what it would have shown does not matter any more.
    deferred_ = nullptr;
    dependencies.clear();
    retire_body();
}

// A tree whose evaluation is running stays alive until the outermost call
// of this function returns.
void evl_user_function::retire_body() {
    if (running_ > 0 && body) retired_.push_back(std::move(body));
    body.reset();
}

void evl_user_function::clear() {
    clear_body();
    change_count = 0;
    name.clear();
    text.clear();
}

void evl_user_function::set_body(rc_ptr<evl_expr> tree) {
    rc_ptr<evl_expr_root> root = evl_expr_root::make();
    root->append_child(std::move(tree));
    deferred_ = nullptr;
    retire_body();
    body = std::move(root);
}

bool evl_calls_itself(evl_user_function* f) {
    if (!f) return false;
    // Depth-first over the call graph with an explicit stack, each function once.
    std::unordered_set<const evl_user_function*> seen{f};
    std::vector<const evl_user_function*> todo{f};
    while (!todo.empty()) {
        const evl_user_function* g = todo.back();
        todo.pop_back();
        for (const auto& dep : g->dependencies) {
            if (!dep->user_call || !dep->binding.ctx) continue;
            auto* h = static_cast<const evl_user_function*>(dep->binding.ctx);
            if (h == f) return true;
            if (seen.insert(h).second) todo.push_back(h);
        }
    }
    return false;
}

std::vector<bool> evl_find_recursive(const std::vector<rc_ptr<evl_user_function>>& fns) {
    // Strongly connected components (Tarjan) with an explicit stack: a function
    // reaches itself when its component has more than one member or it calls
    // itself directly.
    struct node_state {
        int index = -1;
        int low = 0;
        bool on_stack = false;
        bool recursive = false;
    };
    std::unordered_map<const evl_user_function*, node_state> state;
    state.reserve(fns.size() * 2);
    std::vector<const evl_user_function*> component;
    struct frame {
        const evl_user_function* f;
        std::size_t next_dep;
    };
    std::vector<frame> walk;
    int counter = 0;
    auto callee = [](const rc_ptr<evl_expr_fncall>& dep) -> const evl_user_function* {
        if (!dep->user_call || !dep->binding.ctx) return nullptr;
        return static_cast<const evl_user_function*>(dep->binding.ctx);
    };
    auto open = [&](const evl_user_function* f) {
        node_state& s = state[f];
        s.index = s.low = counter++;
        s.on_stack = true;
        component.push_back(f);
        walk.push_back({f, 0});
    };
    for (const auto& root : fns) {
        if (!root || state[root.get()].index >= 0) continue;
        open(root.get());
        while (!walk.empty()) {
            frame& top = walk.back();
            const evl_user_function* f = top.f;
            if (top.next_dep < f->dependencies.size()) {
                const evl_user_function* g = callee(f->dependencies[top.next_dep++]);
                if (!g) continue;
                if (g == f) state[f].recursive = true;
                node_state& gs = state[g];
                if (gs.index < 0) {
                    open(g);
                } else if (gs.on_stack) {
                    node_state& fs = state[f];
                    fs.low = std::min(fs.low, gs.index);
                }
                continue;
            }
            walk.pop_back();
            node_state& fs = state[f];
            if (!walk.empty()) {
                node_state& ps = state[walk.back().f];
                ps.low = std::min(ps.low, fs.low);
            }
            if (fs.low != fs.index) continue;
            std::size_t start = component.size() - 1;
            while (component[start] != f) --start;
            bool cycle = component.size() - start > 1;
            for (std::size_t i = start; i < component.size(); ++i) {
                node_state& m = state[component[i]];
                m.on_stack = false;
                if (cycle) m.recursive = true;
            }
            component.resize(start);
        }
    }
    std::vector<bool> out(fns.size(), false);
    for (std::size_t i = 0; i < fns.size(); ++i)
        if (fns[i]) out[i] = state[fns[i].get()].recursive;
    return out;
}
