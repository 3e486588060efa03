// Random loop programs for the comparison of the loop code with the tree walk.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "tests/tools/loopdiff_lib.h"

namespace {

class rng {
public:
    explicit rng(std::uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
    }

private:
    std::uint64_t s_;
};

// Variables: numbers n0..n2 (only ever numbers, so appends grow strings by a
// bounded amount per pass), strings s0 s1, vectors va vb (vb starts as an
// alias of va), vc only for element loop counters, r for call results of any
// kind; for counters i j k m and while counters w0 w1 w2 are never written by
// bodies, and nested loops take counters of their own.
class generator {
public:
    explicit generator(std::uint64_t seed) : g_(seed) {}

    std::string program() {
        reads_args_ = g_.chance(20);
        // The harness's counting calls keep a loop from the loop code (they
        // are no general table's), so only some programs use them.
        counting_ = g_.chance(20);
        std::string out;
        out += "var n0 = " + number() + "; var n1 = " + number() + "; var n2 = 0; ";
        out += "var s0 = " + string_constant() + "; var s1 = " + string_constant() + "; ";
        out += "var va = LIST(" + number() + ", " + string_constant() + ", " + number() + "); ";
        out += g_.chance(70) ? "var vb = va; " : "var vb = LIST(0); ";
        out += "var vc = LIST(0, 0); var r = 0; var i; var j; var k; var m; var w0; var w1; var w2; ";
        const int n = 1 + g_.below(3);
        for (int s = 0; s < n; ++s) out += loop(0) + "; ";
        if (g_.chance(40)) out += statement(0) + "; ";
        out += final_expression() + ";";
        return out;
    }

private:
    std::string number() {
        static const std::vector<std::string> numbers = {
            "0", "1", "2", "3", "-1", "7", "0.5", "2.5", "-3.25", "1e10", "2147483647", "-2147483648", "65", "0x10",
        };
        return g_.pick(numbers);
    }

    std::string string_constant() {
        static const std::vector<std::string> strings = {"''", "'a'", "'ab'", "'xyz'", "'12'", "'3.5'", "'ABCD'"};
        return g_.pick(strings);
    }

    std::string small_index() {
        switch (g_.below(5)) {
            case 0: return std::to_string(g_.below(4));
            case 1: return counter_read() + " % 3";
            case 2: return "n0 % 4";
            case 3: return counter_read();
            default: return std::to_string(g_.below(9));
        }
    }

    // A counter of an enclosing loop, or a constant outside every loop.
    std::string counter_read() {
        if (counters_.empty()) return std::to_string(g_.below(3));
        return g_.pick(counters_);
    }

    std::string num_var() {
        static const std::vector<std::string> vars = {"n0", "n1", "n2"};
        return g_.pick(vars);
    }
    std::string str_var() { return g_.chance(50) ? "s0" : "s1"; }
    std::string vec_var() { return g_.chance(50) ? "va" : "vb"; }

    // Numbers only: a + of two of these never makes a string.
    std::string nexpr(int depth) {
        if (depth >= 3) return nleaf();
        switch (g_.below(16)) {
            case 0: case 1: case 2: return nleaf();
            case 3: case 4: {
                static const std::vector<std::string> ops = {"+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "+"};
                return "(" + nexpr(depth + 1) + " " + g_.pick(ops) + " " + nexpr(depth + 1) + ")";
            }
            case 5: {
                static const std::vector<std::string> ops = {"==", "!=", "<", "<=", ">", ">="};
                return "(" + gexpr(depth + 1) + " " + g_.pick(ops) + " " + gexpr(depth + 1) + ")";
            }
            case 6: return "(" + gexpr(depth + 1) + (g_.chance(50) ? " and " : " or ") + gexpr(depth + 1) + ")";
            case 7: return (g_.chance(50) ? "-(" : g_.chance(50) ? "not (" : "~(") + gleaf() + ")";
            case 8: return str_var() + "[" + small_index() + "]";
            case 9: return "SIZE(" + (g_.chance(50) ? vec_var() : str_var()) + ")";
            case 10:
                if (g_.chance(30)) {
                    static const std::vector<std::string> fns = {"@Q(", "@V(", "@M("};
                    return g_.pick(fns) + nexpr(depth + 1) + (g_.chance(80) ? ", " + nleaf() : "") + ")";
                }
                return "@F(" + nexpr(depth + 1) + ")";
            case 11: {
                static const std::vector<std::string> calls = {"@G()", "@T()", "@U()"};
                if (counting_ && g_.chance(40)) return "TICK()";
                return g_.pick(calls);
            }
            case 12:
                if (counting_ && g_.chance(50)) return "TALLY(" + nexpr(depth + 1) + ")";
                return "INT(" + gexpr(depth + 1) + ")";
            case 13: return "@S(" + nexpr(depth + 1) + ", " + counter_read() + ")";
            case 14:
                return "IF(" + gexpr(depth + 1) + ", '>', " + number() + ", " + nexpr(depth + 1) + ", " +
                       nexpr(depth + 1) + ")";
            default:
                if (reads_args_ && g_.chance(50)) return "SIZE(ARGS)";
                return "(if " + gexpr(depth + 1) + " then " + nexpr(depth + 1) + " else " + nexpr(depth + 1) + ")";
        }
    }

    std::string nleaf() {
        switch (g_.below(6)) {
            case 0: return number();
            case 1: case 2: return num_var();
            case 3: case 4: return counter_read();
            default: return locals_.empty() ? num_var() : g_.pick(locals_);
        }
    }

    // Anything: strings, vectors and their elements, ARGS.
    std::string gexpr(int depth) {
        switch (g_.below(11)) {
            case 0: case 1: case 2: case 3: return nexpr(depth);
            case 4: return vec_var() + "[" + small_index() + "]";
            case 5:
                if (reads_args_) return "ARGS[0]";
                return string_constant();
            case 6: return "STR(" + nexpr(depth + 1) + ")";
            case 7: return "@W(" + counter_read() + ")";
            case 8:
                if (g_.chance(50)) return counting_ && g_.chance(50) ? "(TICK() % 2)" : "(@U() % 2)";
                return gleaf();
            default: return gleaf();
        }
    }

    std::string gleaf() {
        switch (g_.below(4)) {
            case 0: return string_constant();
            case 1: return str_var();
            default: return nleaf();
        }
    }

    // What a string may grow by on one pass: a few bytes.
    std::string append_operand(int depth) {
        switch (g_.below(5)) {
            case 0: return string_constant();
            case 1: return "@W(" + counter_read() + ")";
            case 2: return "STR(" + nleaf() + ")";
            default: return nexpr(depth);
        }
    }

    std::string local_name() {
        return "t" + std::to_string(locals_.size());
    }

    std::string statement(int depth) {
        switch (g_.below(24)) {
            case 23:
                // A value nobody stores: only its cache flags tell.
                return "if " + gexpr(depth + 1) + " then " + nexpr(depth + 1) + " else " + gexpr(depth + 1);
            case 0: case 1: return num_var() + " = " + num_var() + " + " + nexpr(depth + 1);
            case 2: return num_var() + " = " + nexpr(depth + 1);
            case 3: case 4: {
                const std::string s = str_var();
                return s + " = " + s + " + " + append_operand(depth + 1);
            }
            case 5: return str_var() + " = " + (g_.chance(50) ? string_constant() : "s0 + 'c'");
            case 6: return str_var() + "[" + small_index() + "] = " + gexpr(depth + 1);
            case 7: case 8: return vec_var() + "[" + small_index() + "] = " + gexpr(depth + 1);
            case 9: return g_.chance(50) ? "vb = va" : "va = vb";
            case 10: return vec_var() + " = LIST(" + gexpr(depth + 1) + ", " + number() + ")";
            case 11: {
                static const std::vector<std::string> calls = {"@H(", "@F(", "ABS(", "@Q(", "@N("};
                if (counting_ && g_.chance(30)) return "r = TALLY(" + gexpr(depth + 1) + ")";
                return "r = " + g_.pick(calls) + gexpr(depth + 1) + ")";
            }
            case 12: return "r = @P(" + (g_.chance(50) ? vec_var() : str_var()) + ")";
            case 13: return "(s1 = s0; s1[0] = " + gexpr(depth + 1) + ";)";
            case 14: {
                // A declaration in a scope of its own: it runs again on every pass.
                const std::string name = local_name();
                std::string body = g_.chance(50) ? "var " + name + "; " : "var " + name + " = " + nexpr(depth + 1) + "; ";
                locals_.push_back(name);
                body += name + " = " + name + " + " + nexpr(depth + 1) + "; ";
                if (in_loop_ && depth < 4 && g_.chance(30)) body += statement(depth + 1) + "; ";
                body += num_var() + " = " + name + ";";
                locals_.pop_back();
                return "(" + body + ")";
            }
            case 15:
                // A declaration that hides an outer variable for the rest of its scope.
                return "(var n0 = " + nexpr(depth + 1) + "; n1 = n1 + n0;)";
            case 16:
                if (depth > 0)
                    return "if " + gexpr(depth + 1) + " then (" + statement(depth + 1) + ";) else (" +
                           statement(depth + 1) + ";)";
                return num_var() + " = " + nexpr(depth + 1);
            case 17:
                if (in_loop_ && depth < 5) return "if " + gexpr(depth + 1) + " then break";
                return num_var() + " = -" + num_var();
            case 18:
                if (in_loop_ && !tail_step_ && depth < 5) return "if " + gexpr(depth + 1) + " then continue";
                return num_var() + " = " + num_var() + " * 2";
            case 19:
                if (in_loop_ && g_.chance(30)) return "if " + gexpr(depth + 1) + " then return " + gexpr(depth + 1);
                return str_var() + " = " + str_var() + " + " + counter_read();
            case 20:
                // Failing reads: past the end of a vector.
                if (g_.chance(25)) return num_var() + " = " + vec_var() + "[" + std::to_string(5 + g_.below(20)) + "] * 1";
                return "r = " + vec_var() + "[0]";
            default:
                if (depth < 3 && loops_ < 6) return loop(depth + 1);
                return num_var() + " = " + num_var() + " - 1";
        }
    }

    std::string body(int depth) {
        const int n = 1 + g_.below(4);
        std::string out = "(";
        for (int s = 0; s < n; ++s) out += statement(depth + 1) + "; ";
        return out + ")";
    }

    std::string free_name(const std::vector<std::string>& names) {
        for (const auto& n : names)
            if (std::find(counters_.begin(), counters_.end(), n) == counters_.end()) return n;
        return {};
    }

    std::string loop(int depth) {
        ++loops_;
        const bool was_in_loop = in_loop_;
        const bool was_tail_step = tail_step_;
        in_loop_ = true;
        tail_step_ = false;
        std::string out;
        int shape = g_.below(10);
        const std::string fc = free_name({"i", "j", "k", "m"});
        const std::string vc = free_name({"vc[0]", "vc[1 - 1 + 1]"});
        const std::string w = free_name({"w0", "w1", "w2"});
        // Nesting is shallow enough that some counter is always free.
        if (shape >= 6 && w.empty()) shape = 5;
        if (shape == 5 && vc.empty()) shape = 0;
        if (shape < 5 && fc.empty()) shape = 6;
        if (shape < 5) {
            static const std::vector<std::string> starts = {"0", "1", "2", "-1", "0.5", "1.5"};
            static const std::vector<std::string> limits = {"-1", "0", "1", "3", "4", "5", "2.5"};
            out = "for " + fc + " = " + g_.pick(starts) + " to " + g_.pick(limits) + " do ";
            counters_.push_back(fc);
            out += g_.chance(25) ? statement(depth + 1) : body(depth);
            counters_.pop_back();
        } else if (shape == 5) {
            // An element of a vector that nothing else touches as the counter.
            out = "for " + vc + " = 1 to " + std::to_string(g_.below(4)) + " do ";
            counters_.push_back(vc);
            out += body(depth);
            counters_.pop_back();
        } else if (shape == 9) {
            // The counter steps last, by a number of its own, as in a sieve:
            // a continue in this body would never reach the step.
            const std::string step = g_.chance(50) ? "1" : std::to_string(2 + g_.below(3));
            out = "(" + w + " = " + std::to_string(g_.below(3)) + "; while " + w + " <= " + std::to_string(3 + g_.below(6)) +
                  " do (";
            counters_.push_back(w);
            tail_step_ = true;
            const int k = 1 + g_.below(3);
            for (int s = 0; s < k; ++s) out += statement(depth + 1) + "; ";
            tail_step_ = false;
            counters_.pop_back();
            out += w + " = " + w + " + " + step + ";);)";
        } else {
            const std::string n = std::to_string(g_.below(5));
            std::string cond;
            switch (g_.below(4)) {
                case 0: case 1: cond = w + " < " + n; break;
                case 2: cond = n + " > " + w + " and 1"; break;
                default: cond = (counting_ ? "TALLY(" : "INT(") + w + ") < " + n; break;
            }
            out = "(" + w + " = 0; while " + cond + " do (" + w + " = " + w + " + 1; ";
            counters_.push_back(w);
            const int k = 1 + g_.below(3);
            for (int s = 0; s < k; ++s) out += statement(depth + 1) + "; ";
            counters_.pop_back();
            out += ");)";
        }
        in_loop_ = was_in_loop;
        tail_step_ = was_tail_step;
        return out;
    }

    std::string final_expression() {
        switch (g_.below(4)) {
            case 0: return "n0 + ',' + n1 + ',' + s0 + ',' + SIZE(va) + ',' + r";
            case 1: return gexpr(0);
            case 2: return "va";
            default: return "s0 + '|' + s1 + '|' + vb[0]";
        }
    }

    rng g_;
    bool reads_args_ = false;
    bool counting_ = false;
    bool tail_step_ = false;
    bool in_loop_ = false;
    int loops_ = 0;
    std::vector<std::string> counters_;
    std::vector<std::string> locals_;
};

bool numeric_constant(const evl_expr* n, double& out) {
    auto* c = dynamic_cast<const evl_expr_constant*>(n);
    if (!c || !c->result) return false;
    const anyval_type t = c->result->type_code();
    if (t != anyval_type_int && t != anyval_type_float) return false;
    c->result->get_double(out);
    return std::isfinite(out);
}

const evl_expr_localvar* plain_target(const evl_expr* n) {
    auto* a = dynamic_cast<const evl_expr_var_assign*>(n);
    if (!a || a->child(1)) return nullptr;
    return a->cell.get();
}

const evl_expr_localvar* read_of(const evl_expr* n) {
    auto* r = dynamic_cast<const evl_expr_var_ref*>(n);
    return r && !r->declares ? r->cell.get() : nullptr;
}

// cell = cell + c, c a constant of at least 1 (exactly 1 when one is set)
bool is_step(const evl_expr* n, const evl_expr_localvar* cell, bool one = true) {
    if (plain_target(n) != cell) return false;
    auto* add = dynamic_cast<const evl_expr_binary_add*>(n->child(0));
    double c = 0;
    return add && read_of(add->child(0)) == cell && numeric_constant(add->child(1), c) && (one ? c == 1 : c >= 1);
}

// True when a continue under n would reach the loop whose body n is.
bool continues_here(evl_expr* n) {
    std::vector<evl_expr*> stack{n};
    while (!stack.empty()) {
        evl_expr* e = stack.back();
        stack.pop_back();
        if (!e) continue;
        if (dynamic_cast<evl_expr_continue*>(e)) return true;
        if (dynamic_cast<evl_expr_for*>(e)) continue;  // takes its own
        for (auto& ch : e->children) stack.push_back(ch.get());
    }
    return false;
}

// True when nothing under n writes or declares the cell, other than skip.
bool leaves_alone(evl_expr* n, const evl_expr_localvar* cell, const evl_expr* skip) {
    std::vector<evl_expr*> stack{n};
    while (!stack.empty()) {
        evl_expr* e = stack.back();
        stack.pop_back();
        if (!e || e == skip) continue;
        if (auto* c = dynamic_cast<evl_expr_cell_node*>(e); c && c->cell.get() == cell) {
            if (dynamic_cast<evl_expr_var_assign*>(e)) return false;
            if (auto* r = dynamic_cast<evl_expr_var_ref*>(e); r && r->declares) return false;
        }
        for (auto& ch : e->children) stack.push_back(ch.get());
    }
    return true;
}

// Every write of the cell anywhere in the tree stores a constant from lo to
// hi, or is the step of a loop over it; so the counter is a number in range.
bool only_small_stores(evl_expr* root, const evl_expr_localvar* cell, double lo, double hi) {
    std::vector<evl_expr*> stack{root};
    while (!stack.empty()) {
        evl_expr* e = stack.back();
        stack.pop_back();
        if (!e) continue;
        if (auto* a = dynamic_cast<evl_expr_var_assign*>(e); a && a->cell.get() == cell) {
            double v = 0;
            if (a->child(1)) return false;
            if (!is_step(a, cell, false) && !(numeric_constant(a->child(0), v) && v >= lo && v <= hi)) return false;
        }
        for (auto& ch : e->children) stack.push_back(ch.get());
    }
    return true;
}

// Passes of one loop node, or -1 when the text does not bound them.
std::int64_t loop_passes(evl_expr* root, evl_expr_for* loop) {
    evl_expr* init = loop->child(0);
    evl_expr* cond = loop->child(1);
    evl_expr* step = loop->child(2);
    evl_expr* body = loop->child(3);
    if (init || step) {
        // for c = a to b: a and b numeric constants, c written only by the loop.
        const evl_expr_localvar* c = plain_target(init);
        double a = 0, b = 0;
        if (!c || !numeric_constant(init->child(0), a) || std::fabs(a) > 1e6) return -1;
        auto* le = dynamic_cast<evl_expr_compare_le*>(cond);
        if (!le || read_of(le->child(0)) != c || !numeric_constant(le->child(1), b) || !is_step(step, c)) return -1;
        if (!leaves_alone(body, c, nullptr)) return -1;
        return b < a ? 0 : static_cast<std::int64_t>(std::floor(b - a)) + 1;
    }
    // while w < n (or w <= n) do (w = w + 1; ...), w always a small number.
    const evl_expr_localvar* w = nullptr;
    double n = 0;
    if (auto* lt = dynamic_cast<evl_expr_compare_lt*>(cond)) {
        w = read_of(lt->child(0));
        if (!numeric_constant(lt->child(1), n)) return -1;
    } else if (auto* le = dynamic_cast<evl_expr_compare_le*>(cond)) {
        w = read_of(le->child(0));
        if (!numeric_constant(le->child(1), n)) return -1;
        n += 1;
    }
    // The step comes first, or last with no continue that could pass it by.
    auto* seq = dynamic_cast<evl_expr_seq*>(body);
    if (!w || !seq || seq->children.empty() || std::fabs(n) > 1e6) return -1;
    evl_expr* step_node = seq->child(0);
    if (!is_step(step_node, w, false)) {
        step_node = seq->child(seq->children.size() - 1);
        if (!is_step(step_node, w, false) || continues_here(body)) return -1;
    }
    if (!leaves_alone(body, w, step_node) || !only_small_stores(root, w, 0, 64)) return -1;
    return n <= 0 ? 0 : static_cast<std::int64_t>(std::ceil(n));
}

}  // namespace

std::string loopgen_program(std::uint64_t seed) { return generator(seed).program(); }

bool loopdiff_bounded(const std::string& text, std::int64_t max_passes) {
    auto f = evl_user_function::make();
    f->text = text;
    evl_compiler c;
    if (c.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()) != 0 || !f->body) return false;
    // Passes of every loop times those of the loops around it, summed.
    std::int64_t total = 0;
    std::vector<std::pair<evl_expr*, std::int64_t>> stack{{f->body.get(), 1}};
    while (!stack.empty()) {
        auto [n, outer] = stack.back();
        stack.pop_back();
        std::int64_t inner = outer;
        if (auto* loop = dynamic_cast<evl_expr_for*>(n)) {
            const std::int64_t p = loop_passes(f->body.get(), loop);
            if (p < 0) return false;
            inner = outer * std::max<std::int64_t>(p, 1);
            total += outer * p;
            if (inner > max_passes || total > max_passes) return false;
        }
        for (auto& ch : n->children)
            if (ch) stack.push_back({ch.get(), inner});
    }
    f->clear_body();
    return true;
}
