#include "tests/tools/loopdiff_lib.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"

namespace {

std::int64_t g_tally = 0;

bool x_tally(void*, evl_call_frame* f) {
    ++g_tally;
    anyval_vector* a = f->args ? f->args->get_vector() : nullptr;
    if (!a || a->size() != 1 || !(*a)[0]) {
        if (f->error) f->error->assign("#TALLY#");
        return false;
    }
    f->result = (*a)[0];
    f->stamp = 0;
    return true;
}

bool x_tick(void*, evl_call_frame* f) {
    ++g_tally;
    f->result = anyval_make_int(static_cast<std::int32_t>(g_tally));
    f->stamp = 0;
    return true;
}

bool never_valid(void*, std::int32_t) { return false; }

const evl_xfn_row harness_rows[] = {
    {"TALLY", {evl_xfn_no_release, evl_xfn_always_valid, x_tally}},
    {"TICK", {evl_xfn_no_release, never_valid, x_tick}},
};
constinit evl_xfn_library_imp harness_library(harness_rows, 2);

// Restores the switch however the run ends.
struct loop_code_scope {
    explicit loop_code_scope(bool on) : old(evl_loop_code_enabled()) { evl_set_loop_code(on); }
    ~loop_code_scope() { evl_set_loop_code(old); }
    loop_code_scope(const loop_code_scope&) = delete;
    loop_code_scope& operator=(const loop_code_scope&) = delete;
    bool old;
};

void put_escaped(std::string& out, const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
}

std::uint64_t fnv(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Renders values with identity labels for the objects a text can change in
// place (strings and vectors); one labelling per snapshot, so two holders of
// one object show the same label. Iterative: a vector may hold itself.
class renderer {
public:
    std::string render(const anyval_imp* v) {
        std::string out;
        struct frame {
            const anyval_vector* items;
            std::size_t next;
        };
        std::vector<frame> stack;
        const anyval_imp* cur = v;
        for (;;) {
            one(out, cur, stack.size() < 64 ? &stack : nullptr);
            // one() pushes a frame for a new vector; walk to the next element.
            for (;;) {
                if (stack.empty()) return shorten(std::move(out));
                frame& top = stack.back();
                if (top.next < top.items->size()) {
                    if (top.next > 0) out.push_back(',');
                    cur = (*top.items)[top.next++].get();
                    break;
                }
                out.push_back(']');
                stack.pop_back();
            }
        }
    }

private:
    template <class Stack>
    void one(std::string& out, const anyval_imp* v, Stack* stack) {
        if (!v) {
            out += "null";
            return;
        }
        switch (v->type_code()) {
            case anyval_type_int: {
                std::int32_t i = 0;
                v->get_int(i);
                char digits[16];
                out += 'i';
                out.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
                return;
            }
            case anyval_type_float: {
                double d = 0;
                v->get_double(d);
                char buf[48];
                std::snprintf(buf, sizeof buf, "f%a", d);
                out += buf;
                return;
            }
            case anyval_type_string: {
                const int id = label(v, out);
                if (id < 0) return;
                const std::string& s = *const_cast<anyval_imp*>(v)->get_string();
                out += "s#" + std::to_string(id) + "\"";
                if (s.size() <= 48) {
                    put_escaped(out, s);
                } else {
                    put_escaped(out, s.substr(0, 24));
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "...(%zu bytes, %016" PRIx64 ")", s.size(), fnv(s));
                    out += buf;
                }
                out.push_back('"');
                return;
            }
            case anyval_type_vector: {
                const int id = label(v, out);
                if (id < 0) return;
                out += "v#" + std::to_string(id) + "[";
                const anyval_vector* items = const_cast<anyval_imp*>(v)->get_vector();
                if (stack) {
                    stack->push_back({items, 0});
                } else {
                    // Too deep to show: its size and element kinds stand for it.
                    out += "..." + std::to_string(items->size()) + "]";
                }
                return;
            }
            default: {
                std::string t;
                v->to_text(t);
                out += "k" + std::to_string(static_cast<int>(v->type_code())) + ":";
                put_escaped(out, t);
                return;
            }
        }
    }

    // A new object gets the next label; a known one is written as @label
    // and answers -1.
    int label(const anyval_imp* v, std::string& out) {
        auto [it, fresh] = ids_.emplace(v, static_cast<int>(ids_.size()));
        if (!fresh) {
            out += "@" + std::to_string(it->second);
            return -1;
        }
        return it->second;
    }

    static std::string shorten(std::string s) {
        if (s.size() <= 400) return s;
        char buf[64];
        std::snprintf(buf, sizeof buf, "...(%zu chars, %016" PRIx64 ")", s.size(), fnv(s));
        return s.substr(0, 200) + buf;
    }

    std::unordered_map<const anyval_imp*, int> ids_;
};

rc_ptr<evl_user_function> compile_function(const std::string& name, const std::string& text, std::string& log) {
    auto f = evl_user_function::make();
    f->name = name;
    f->text = text;
    evl_compiler c;
    const int r = c.compile(f->text.data(), static_cast<int>(f->text.size()), f.get());
    if (r != 0) {
        f->clear_body();
        log += "compile " + name + ": " + std::to_string(r) + "\n";
    }
    return f;
}

// Binds as the template processor does: "@" calls to the first function of
// the name, other calls to the first library that knows them.
void bind_all(const std::vector<rc_ptr<evl_user_function>>& fns) {
    evl_xfn_library* libs[] = {&harness_library, &xfn_general_library, &xfn_logic_library};
    for (auto& f : fns) {
        for (auto& call : f->dependencies) {
            if (call->user_call) {
                for (auto& g : fns) {
                    if (g->name == call->name) {
                        call->binding = {&evl_user_function_ops, g.get()};
                        break;
                    }
                }
                continue;
            }
            for (auto* lib : libs)
                if (lib->lookup(call->name.c_str(), static_cast<std::int32_t>(call->name.size()), call->binding)) break;
        }
    }
    const std::vector<bool> cyclic = evl_find_recursive(fns);
    for (std::size_t i = 0; i < fns.size(); ++i)
        if (cyclic[i]) fns[i]->flags |= evl_user_function::refused;
}

// Pre-order walk without recursion.
template <class F>
void walk_tree(evl_expr* root, F&& visit) {
    std::vector<std::pair<evl_expr*, int>> stack;
    if (root) stack.push_back({root, 0});
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        visit(n, depth);
        for (std::size_t i = n->children.size(); i-- > 0;)
            if (n->children[i]) stack.push_back({n->children[i].get(), depth + 1});
    }
}

// The functions that f reaches through its "@" calls, f first.
std::vector<evl_user_function*> reached_from(evl_user_function* f) {
    std::vector<evl_user_function*> out{f};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (auto& call : out[i]->dependencies) {
            if (!call->user_call || call->binding.ops != &evl_user_function_ops || !call->binding.ctx) continue;
            auto* g = static_cast<evl_user_function*>(call->binding.ctx);
            bool known = false;
            for (auto* k : out) known = known || k == g;
            if (!known) out.push_back(g);
        }
    }
    return out;
}

// "binary_add" for an evl_expr_binary_add, from the mangled class name.
std::string kind_of(const evl_expr* n) {
    std::string k = typeid(*n).name();
    std::size_t i = 0;
    while (i < k.size() && k[i] >= '0' && k[i] <= '9') ++i;
    k.erase(0, i);
    if (k.rfind("evl_expr_", 0) == 0) k.erase(0, 9);
    return k;
}

// A function's nodes in walk order with what the dump needs of each, taken
// once: the shape of a tree does not change while it is evaluated.
struct function_view {
    // How far a node's cache flag must match: a read of a variable, and an
    // operator over such reads and constants that gives a number, evaluate
    // again to the very value they kept and touch nothing, so keeping them
    // uncached where the tree walk keeps them is invisible.
    enum class purity : std::uint8_t { strict, read, numeric_if_number };
    struct node_info {
        evl_expr* node;
        int depth;
        const evl_expr_fncall* call;
        purity pure;
    };
    evl_user_function* f = nullptr;
    const evl_expr* root = nullptr;
    std::vector<node_info> nodes;
    std::vector<const evl_expr_localvar*> cells;

    explicit function_view(evl_user_function* fn) : f(fn) { take(); }

    void take() {
        root = f->body.get();
        nodes.clear();
        cells.clear();
        if (!root) return;
        walk_tree(f->body.get(), [&](evl_expr* n, int depth) {
            nodes.push_back({n, depth, dynamic_cast<const evl_expr_fncall*>(n), purity::strict});
            if (auto* c = dynamic_cast<evl_expr_cell_node*>(n)) {
                bool known = c->cell.get() == f->args.get();
                for (auto* k : cells) known = known || k == c->cell.get();
                if (!known) cells.push_back(c->cell.get());
            }
        });
        // Pre-order: a node's subtree follows it, so a backward pass sees
        // children before parents.
        std::unordered_map<const evl_expr*, bool> side_effect_free;
        for (std::size_t i = nodes.size(); i-- > 0;) {
            evl_expr* n = nodes[i].node;
            auto* ref = dynamic_cast<evl_expr_var_ref*>(n);
            bool free = (ref && !ref->declares) || dynamic_cast<evl_expr_constant*>(n) ||
                        dynamic_cast<evl_expr_unary*>(n) || dynamic_cast<evl_expr_binary*>(n) ||
                        dynamic_cast<evl_expr_binary_land*>(n) || dynamic_cast<evl_expr_binary_lor*>(n) ||
                        dynamic_cast<evl_expr_if*>(n);
            for (auto& c : n->children) free = free && (!c || side_effect_free[c.get()]);
            side_effect_free[n] = free;
            if (ref && !ref->declares) nodes[i].pure = purity::read;
            else if (free && !dynamic_cast<evl_expr_constant*>(n)) nodes[i].pure = purity::numeric_if_number;
        }
    }
};

void dump_function(std::string& log, renderer& r, function_view& v, bool kinds) {
    evl_user_function* f = v.f;
    if (v.root != f->body.get()) v.take();
    char buf[160];
    std::snprintf(buf, sizeof buf, "fn %s: changes %d flags %u body %s\n", f->name.c_str(), f->change_count,
                  static_cast<unsigned>(f->flags), f->body ? "yes" : "no");
    log += buf;
    if (f->running_ != 0 || !f->retired_.empty()) log += "  still running " + std::to_string(f->running_) + "\n";
    log += "  cell ARGS = " + r.render(f->args->value.get()) + "\n";
    // printf is the harness's own bottleneck here: numbers go in by hand.
    auto number = [&log](long v) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        log.append(digits, end);
    };
    int index = 0;
    for (const auto& info : v.nodes) {
        const evl_expr* n = info.node;
        log += "  node ";
        number(index++);
        if (info.pure == function_view::purity::read) log += " ~read";
        if (info.pure == function_view::purity::numeric_if_number) log += " ~num";
        log += " d";
        number(info.depth);
        if (kinds) {
            log += ' ';
            log += kind_of(n);
        }
        log += " [";
        number(n->first_offset);
        log += ',';
        number(n->last_offset);
        log += n->cached ? ") cached" : ") -";
        if (n->in_eval) log += " RUNNING";
        // A read's result is its cell's value, shown with the cells.
        if (n->cached && info.pure != function_view::purity::read) {
            log += " = ";
            log += r.render(n->result.get());
        }
        if (info.call && info.call->result) {
            log += " stamp ";
            number(info.call->stamp);
        }
        log += '\n';
    }
    for (std::size_t i = 0; i < v.cells.size(); ++i) {
        std::snprintf(buf, sizeof buf, "  cell %zu = ", i);
        log += buf;
        log += r.render(v.cells[i]->value.get());
        log += '\n';
    }
}

// Empties every vector reachable from the roots, each once.
void empty_vectors(std::vector<anyval> roots) {
    std::vector<anyval> vectors;
    std::unordered_map<const anyval_imp*, bool> seen;
    while (!roots.empty()) {
        anyval v = std::move(roots.back());
        roots.pop_back();
        if (!v || !v->get_vector() || !seen.emplace(v.get(), true).second) continue;
        for (auto& e : *v->get_vector()) roots.push_back(e);
        vectors.push_back(std::move(v));
    }
    for (auto& v : vectors) v->get_vector()->clear();
}

// The first line that differs, with some lines of each side around it.
void split_lines(const std::string& s, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

// True when the other mode's line may stand for the tree walk's: the node is
// marked as one whose flag need not match, the tree walk keeps it cached (with
// a number, for an operator) and the other leaves it uncached.
bool same_enough(const std::string& tree, const std::string& other) {
    if (tree == other) return true;
    const bool read = tree.find(" ~read ") != std::string::npos;
    if (!read && tree.find(" ~num ") == std::string::npos) return false;
    const std::size_t at = tree.find(") cached");
    if (at == std::string::npos || tree.compare(0, at, other, 0, at) != 0 || other.compare(at, std::string::npos, ") -") != 0)
        return false;
    if (read) return tree.compare(at, std::string::npos, ") cached") == 0;
    const std::size_t value = at + 11;  // past ") cached = "
    return tree.size() > value && (tree[value] == 'i' || tree[value] == 'f') &&
           tree.find(' ', value) == std::string::npos;
}

// The index of the first line of other that may not stand for tree's, or
// npos when every line may.
std::size_t first_difference(const std::vector<std::string>& la, const std::vector<std::string>& lb) {
    std::size_t i = 0;
    while (i < la.size() && i < lb.size() && same_enough(la[i], lb[i])) ++i;
    return i == la.size() && i == lb.size() ? std::string::npos : i;
}

// The text a node line's span covers, found through the "fn" line above it.
std::string node_source(const std::vector<std::string>& lines, std::size_t i, const std::string& text,
                        const std::vector<loopdiff_function>& functions) {
    if (i >= lines.size()) return {};
    const std::string& line = lines[i];
    const std::size_t open = line.find(" ["), comma = line.find(',', open), close = line.find(')', open);
    if (line.find("  node ") != 0 || open == std::string::npos || comma == std::string::npos || close == std::string::npos)
        return {};
    const long first = std::strtol(line.c_str() + open + 2, nullptr, 10);
    const long last = std::strtol(line.c_str() + comma + 1, nullptr, 10);
    std::string name;
    for (std::size_t k = i; k-- > 0;) {
        if (lines[k].rfind("fn ", 0) == 0) {
            name = lines[k].substr(3, lines[k].find(':') - 3);
            break;
        }
    }
    const std::string* source = name == "VALUE" ? &text : nullptr;
    for (const auto& f : functions)
        if (f.name == name) source = &f.text;
    if (name == "C1" || name == "C2" || !source || first < 0 || last < first || last > static_cast<long>(source->size()))
        return {};
    std::string out = "the node covers, in " + name + ": \"";
    put_escaped(out, source->substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
    return out + "\"\n";
}

std::string difference(const std::string& a, const std::string& b, const char* b_name, const std::string& text,
                       const std::vector<loopdiff_function>& functions) {
    std::vector<std::string> la, lb;
    split_lines(a, la);
    split_lines(b, lb);
    std::size_t i = first_difference(la, lb);
    if (i == std::string::npos) i = 0;
    auto around = [i](const std::vector<std::string>& l) {
        std::string out;
        const std::size_t from = i > 12 ? i - 12 : 0;
        for (std::size_t k = from; k < l.size() && k < i + 6; ++k) out += (k == i ? "  > " : "    ") + l[k] + "\n";
        return out;
    };
    auto outcomes = [](const std::vector<std::string>& l) {
        std::string out;
        for (const auto& s : l)
            if (s.rfind("step ", 0) == 0) out += "    " + s + "\n";
        return out;
    };
    return "tree walk outcomes:\n" + outcomes(la) + b_name + " outcomes:\n" + outcomes(lb) + "first difference at line " +
           std::to_string(i) + "\n" + node_source(la, i, text, functions) + "tree walk:\n" + around(la) + b_name + ":\n" +
           around(lb);
}

}  // namespace

const std::vector<loopdiff_function>& loopdiff_default_functions() {
    static const std::vector<loopdiff_function> fns = {
        {"F", "ARGS[0] * 2 + 1"},
        {"G", "var t = 0; var k; for k = 1 to 4 do t = t + k * k; t;"},
        {"H", "ARGS"},
        {"P", "var a = ARGS[0]; a[1] = 'p'; a;"},
        // Numbers and ARGS only, with a part that stays cached between calls;
        // called with one argument, it fails on ARGS[1].
        {"Q", "-ARGS[1] + ~ARGS[0] % 5 - (2 * 3 > ARGS[0])"},
        // The same with branches: some nodes run only on some calls.
        {"V", "if ARGS[0] > 2 then (ARGS[0] and 3 * 4) or -ARGS[1] else (7 - 2; ARGS[0] * 0.5)"},
        // With calls of the general table, one of them over a string, one that stays cached.
        {"M", "MAX(ARGS[0], 3) + ABS(INT(ARGS[0] / 2)) + SIZE(STR(ARGS[0])) - INT(PI())"},
        // A string in the end.
        {"N", "STR(ARGS[0] + 1)"},
        {"S", "var s = 0; var i; for i = 0 to SIZE(ARGS) - 1 do s = s + ARGS[i]; s;"},
        {"T", "INT(7.5) + 1"},
        {"U", "if 0 then INT(1) else 5"},
        {"W", "var w = ''; var j = 0; while j < ARGS[0] and j < 8 do (j = j + 1; w = w + j;); w;"},
    };
    return fns;
}

std::int64_t loopdiff_tally_count() { return g_tally; }

std::string loopdiff_transcript(const std::string& text, loopdiff_mode mode,
                                const std::vector<loopdiff_function>& functions, bool kinds) {
    loop_code_scope scope(mode != loopdiff_mode::tree);
    std::string log;
    // TICK answers the count itself: both runs start it from zero.
    g_tally = 0;
    const std::int64_t tally_start = g_tally;

    std::vector<rc_ptr<evl_user_function>> fns;
    for (const auto& f : functions) fns.push_back(compile_function(f.name, f.text, log));
    auto value = compile_function("VALUE", text, log);
    fns.push_back(value);
    // Callers with arguments of other kinds than the kept vector's.
    auto c1 = compile_function("C1", "@VALUE(3, 'ab')", log);
    auto c2 = compile_function("C2", "@VALUE(LIST(1, 'q', 2.5), -4, '7')", log);
    fns.push_back(c1);
    fns.push_back(c2);
    bind_all(fns);

    // An argument vector the harness keeps, so in-place changes through ARGS show.
    anyval kept_args = anyval::adopt(anyval_new_vector());
    {
        anyval inner = anyval::adopt(anyval_new_vector());
        inner->get_vector()->push_back(anyval_make_int(1));
        inner->get_vector()->push_back(anyval_make_string("in"));
        kept_args->get_vector()->push_back(anyval_make_int(2));
        kept_args->get_vector()->push_back(anyval_make_string("xy"));
        kept_args->get_vector()->push_back(inner);
    }

    enum step_kind { direct, with_args, call_c1, call_c2 };
    static const std::pair<const char*, step_kind> steps[] = {
        {"direct", direct}, {"direct", direct}, {"args", with_args}, {"args", with_args}, {"@C1", call_c1},
        {"@C1", call_c1},   {"@C2", call_c2},   {"direct, earlier error text", direct},  {"args", with_args},
    };
    std::vector<anyval> results;
    std::vector<function_view> shown;
    for (auto* f : reached_from(value.get())) shown.emplace_back(f);
    shown.emplace_back(c1.get());
    shown.emplace_back(c2.get());
    int step_no = 0;
    for (const auto& [label, kind] : steps) {
        evl_call_frame frame;
        // Nothing clears the error text before an evaluation: one step starts
        // with a text in it, which a success must leave alone.
        std::string error = step_no == 7 ? "#EARLIER#" : "";
        frame.error = &error;
        evl_user_function* target = value.get();
        if (kind == with_args) frame.args = kept_args;
        if (kind == call_c1) target = c1.get();
        if (kind == call_c2) target = c2.get();
        if (mode == loopdiff_mode::alternating) evl_set_loop_code(step_no % 2 == 0);
        const std::int64_t tally_before = g_tally;
        const bool ok = target->call(&frame);

        renderer r;
        std::string line = "step " + std::to_string(step_no) + " " + label + ": ";
        if (ok) {
            line += "ok " + r.render(frame.result.get());
            std::string shown_text;
            if (frame.result) frame.result->to_text(shown_text);
            line += " text \"";
            put_escaped(line, shown_text);
            line += "\" stamp " + std::to_string(frame.stamp);
            // Only strings and vectors can be changed in place, so only their
            // identity can be seen; a number is just its value.
            const anyval_type type = anyval_type_of(frame.result);
            if (type == anyval_type_string || type == anyval_type_vector) {
                int same = -1;
                for (std::size_t k = 0; k < results.size(); ++k)
                    if (results[k] && results[k].get() == frame.result.get()) same = static_cast<int>(k);
                line += same < 0 ? " new" : " same as step " + std::to_string(same);
            }
        } else {
            line += "failed \"";
            put_escaped(line, error);
            line += "\"";
        }
        line += " calls " + std::to_string(g_tally - tally_before);
        if (ok) {
            line += " error text \"";
            put_escaped(line, error);
            line += "\"";
        }
        // No break, continue or return may stay pending after a root.
        line += " pending " + std::to_string(evl_pending_unwind().kind);
        log += line + "\n";
        results.push_back(ok ? frame.result : anyval());

        log += "kept args = " + r.render(kept_args.get()) + "\n";
        for (std::size_t k = 0; k < results.size(); ++k)
            if (results[k]) log += "result of step " + std::to_string(k) + " = " + r.render(results[k].get()) + "\n";
        for (auto& v : shown) dump_function(log, r, v, kinds);
        ++step_no;
    }
    log += "calls in all " + std::to_string(g_tally - tally_start) + "\n";
    // A vector that holds itself would outlive the run: empty every vector
    // that the trees, cells and results reach, then drop the trees.
    std::vector<anyval> reached{kept_args};
    for (auto& r : results) reached.push_back(r);
    for (auto& f : fns) {
        reached.push_back(f->args->value);
        function_view v(f.get());
        for (const auto& info : v.nodes) reached.push_back(info.node->result);
        for (auto* c : v.cells) reached.push_back(c->value);
    }
    empty_vectors(reached);
    for (auto& f : fns) f->clear_body();
    return log;
}

std::string loopdiff_check(const std::string& text, const std::vector<loopdiff_function>& functions) {
    const std::string tree = loopdiff_transcript(text, loopdiff_mode::tree, functions);
    const std::pair<loopdiff_mode, const char*> others[] = {
        {loopdiff_mode::loop_code, "loop code"},
        {loopdiff_mode::alternating, "loop code and tree walk by turns"},
    };
    for (const auto& [mode, name] : others) {
        const std::string other = loopdiff_transcript(text, mode, functions);
        if (other == tree) continue;
        std::vector<std::string> la, lb;
        split_lines(tree, la);
        split_lines(other, lb);
        if (first_difference(la, lb) == std::string::npos) continue;
        std::string report = std::string("tree walk and ") + name + " differ for the program:\n    " + text + "\n";
        return report + difference(loopdiff_transcript(text, loopdiff_mode::tree, functions, true),
                                   loopdiff_transcript(text, mode, functions, true), name, text, functions);
    }
    return {};
}
