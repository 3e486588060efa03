#include "core/anyval.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/numtext.h"
#include "core/run_clock.h"
#include "core/stack_guard.h"

bool anyval_imp_int::to_text(std::string& text) const {
    format_int(value, text);
    return true;
}

bool anyval_imp_float::get_int(std::int32_t& out) const {
    out = double_to_int32(value);
    return true;
}

bool anyval_imp_float::to_text(std::string& text) const {
    format_double(value, text);
    return true;
}

namespace {
// Reading a text as a number may scan all of it: a long one is work for the
// run's countdown (the step after it is refused once the time is up).
void count_reading(const std::string& text) noexcept {
    if (text.size() >= run_clock_bytes_per_step) [[unlikely]]
        run_clock_spent(text.size() / run_clock_bytes_per_step);
}
}  // namespace

bool anyval_imp_string::get_int(std::int32_t& out) const {
    count_reading(value);
    return parse_int_strict(value.c_str(), out);
}

bool anyval_imp_string::get_double(double& out) const {
    count_reading(value);
    return parse_double_strict(value.c_str(), out);
}

bool anyval_imp_vector::to_text(std::string& text) const {
    format_int(static_cast<std::int32_t>(value.size()), text);
    return true;
}

namespace {
// Releasing a deeply nested vector would recurse once per level. The outermost
// release on a thread drains nested elements from a list instead.
thread_local anyval_vector* t_pending = nullptr;

// A plain number or string cannot hold further values, so dropping it never nests.
bool is_leaf(const anyval_imp* v) {
    const std::type_info* t = &typeid(*v);
    return t == &typeid(anyval_imp_int) || t == &typeid(anyval_imp_float) || t == &typeid(anyval_imp_string);
}

// Drops the references of a run of elements that share one value with one
// atomic operation (the last through release, which frees the value).
void release_runs(anyval_vector& elements) noexcept {
    const std::size_t n = elements.size();
    std::size_t i = 0;
    while (i < n) {
        anyval_imp* p = elements[i].get();
        std::size_t j = i + 1;
        while (j < n && elements[j].get() == p) ++j;
        if (p && j - i > 1) {
            p->count.fetch_sub(static_cast<std::int32_t>(j - i - 1), std::memory_order_acq_rel);
            for (std::size_t k = i + 1; k < j; ++k) elements[k].detach();
        }
        i = j;
    }
    elements.clear();
}

// Moves the elements to the list of values still to release. Should the list
// not grow, an element is released here, one level deeper, while the stack
// allows, and left unreleased (lost, never freed twice) once it does not:
// releasing never fails.
void defer_elements(anyval_vector& elements, anyval_vector& pending) noexcept {
    const std::size_t need = pending.size() + elements.size();
    if (need > pending.capacity()) {
        try {
            pending.reserve(std::max(need, 2 * pending.capacity()));
        } catch (...) {
        }
    }
    for (auto& e : elements) {
        if (pending.size() < pending.capacity())
            pending.push_back(std::move(e));
        else if (stack_has_room())
            e.reset();
        else
            e.detach();
    }
    elements.clear();
}

void release_elements(anyval_vector& elements) noexcept {
    if (elements.empty()) return;
    bool nests = false;
    for (const auto& e : elements)
        if (e && e->ref_count() == 1 && !is_leaf(e.get())) nests = true;
    if (!nests) {
        release_runs(elements);
        return;
    }
    if (t_pending) {
        defer_elements(elements, *t_pending);
        return;
    }
    anyval_vector pending;
    t_pending = &pending;
    defer_elements(elements, pending);
    while (!pending.empty()) {
        anyval last = std::move(pending.back());
        pending.pop_back();
        last.reset();  // may append the elements of a vector it destroys
    }
    t_pending = nullptr;
}
}  // namespace

anyval_imp_vector::~anyval_imp_vector() {
    release_elements(value);
    t_held_bytes -= std::int64_t{counted} * std::int64_t{sizeof(anyval)};
}

void anyval_imp_vector::clear() { release_elements(value); }

// The elements are moved, not copied, when the storage grows.
static_assert(std::is_nothrow_move_constructible_v<anyval>);

void anyval_grow(anyval_vector& v, std::size_t n, anyval_imp* fill) {
    if (n <= v.size()) return;
    const std::size_t add = n - v.size();
    if (n > v.capacity()) {
        // Lists are mostly filled one element at a time: the capacity grows
        // geometrically, so each element is moved a bounded number of times.
        // When the doubled size cannot be had, the exact size may still be.
        const std::size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : 2 * v.capacity();
        if (doubled > n) {
            try {
                v.reserve(doubled);
            } catch (const std::bad_alloc&) {
            } catch (const std::length_error&) {
            }
        }
        if (n > v.capacity()) v.reserve(n);
    }
    if (fill) fill->count.fetch_add(static_cast<std::int32_t>(add), std::memory_order_relaxed);
    for (std::size_t k = 0; k < add; ++k) v.push_back(anyval::adopt(fill));
}

void anyval_grow(anyval_imp_vector& v, std::size_t n, anyval_imp* fill) {
    anyval_vector& e = v.value;
    if (n <= e.size()) return;
    const std::size_t cap = e.capacity();
    if (n > cap) {
        if (!held_bytes_allow((n - cap) * sizeof(anyval))) held_bytes_over_ceiling();
        // Geometric growth, as anyval_grow does, while the budget allows it.
        const std::size_t doubled = cap > e.max_size() / 2 ? e.max_size() : 2 * cap;
        if (doubled > n && held_bytes_allow((doubled - cap) * sizeof(anyval))) {
            try {
                e.reserve(doubled);
            } catch (const std::bad_alloc&) {
            } catch (const std::length_error&) {
            }
        }
        if (n > e.capacity()) e.reserve(n);
        v.recount();
    }
    anyval_grow(e, n, fill);
}

anyval_imp_int* anyval_new_int() { return rc_new<anyval_imp_int>(); }
anyval_imp_float* anyval_new_float() { return rc_new<anyval_imp_float>(); }
anyval_imp_string* anyval_new_string() { return rc_new<anyval_imp_string>(); }
anyval_imp_vector* anyval_new_vector() { return rc_new<anyval_imp_vector>(); }

// The content is written before the old value is released, so a text that lives
// in the old value (anyval_set_string(v, v's own text)) is still there to copy.
void anyval_set_int(anyval& slot, std::int32_t v) { slot.attach(rc_new<anyval_imp_int>(v)); }

void anyval_set_float(anyval& slot, double v) { slot.attach(rc_new<anyval_imp_float>(v)); }

void anyval_set_string(anyval& slot, const char* text) {
    anyval_set_text(slot, text ? text : "", text ? std::strlen(text) : 0);
}

void anyval_set_text(anyval& slot, const char* p, std::size_t n) {
    auto* s = rc_new<anyval_imp_string>();
    anyval hold = anyval::adopt(s);
    s->value.assign(p ? p : "", p ? n : 0);
    s->recount();
    slot = std::move(hold);
}

void anyval_set_vector(anyval& slot, int n) {
    anyval_imp_vector* v = rc_new<anyval_imp_vector>();
    anyval hold = anyval::adopt(v);
    if (n > 0) {
        v->value.resize(static_cast<std::size_t>(n));
        v->recount();
    }
    slot = std::move(hold);
}

anyval anyval_make_int(std::int32_t v) { return anyval::adopt(rc_new<anyval_imp_int>(v)); }
anyval anyval_make_float(double v) { return anyval::adopt(rc_new<anyval_imp_float>(v)); }
anyval anyval_make_string(std::string s) { return anyval::adopt(rc_new<anyval_imp_string>(std::move(s))); }

// ---- cycles --------------------------------------------------------------------

namespace {

// Only plain vectors hold further values; every other kind is a leaf here.
inline anyval_imp_vector* exact_vector(anyval_imp* v) {
    return v && &typeid(*v) == &typeid(anyval_imp_vector) ? static_cast<anyval_imp_vector*>(v) : nullptr;
}

constexpr std::size_t first_due = 4096;

struct cycle_notes {
    // Each entry holds one reference of its vector.
    std::vector<anyval_imp_vector*> noted;
    std::size_t due = first_due;
    cycle_notes() = default;
    cycle_notes(const cycle_notes&) = delete;
    cycle_notes& operator=(const cycle_notes&) = delete;
    // What a thread leaves behind is collected when it ends.
    ~cycle_notes() { anyval_collect_cycles(); }
};

thread_local cycle_notes t_notes;

struct trial_entry {
    std::int64_t count;   // references from outside the scanned vectors
    bool live = false;
    bool inside = false;  // a scanned vector holds it
};

}  // namespace

PW_HOT_TLS constinit thread_local bool t_collection_due = false;

void anyval_note_vector(anyval_imp_vector* c) {
    // Should the list fail to grow, nothing has changed.
    t_notes.noted.push_back(c);
    c->noted = true;
    c->add_ref();
    if (t_notes.noted.size() >= t_notes.due) t_collection_due = true;
}

std::size_t anyval_noted_count() noexcept { return t_notes.noted.size(); }

namespace {

// Trial deletion over the noted vectors and what they reach: every reference
// that a scanned vector gives another one is taken off that one's count;
// what keeps a count above zero is held from outside, and so is everything
// it reaches. The rest holds only itself and goes to garbage. still gets the
// noted vectors that stay noted. Changes nothing, so it may fail (out of
// memory) at any point; answers the number of vectors scanned.
std::size_t find_garbage(const std::vector<anyval_imp_vector*>& roots, std::vector<anyval_imp_vector*>& garbage,
                         std::vector<anyval_imp_vector*>& still) {
    std::unordered_map<anyval_imp_vector*, trial_entry> trial;
    trial.reserve(roots.size() * 2);
    std::vector<anyval_imp_vector*> order, stack;
    // The list's own reference is not one from outside.
    for (anyval_imp_vector* r : roots) trial.emplace(r, trial_entry{r->ref_count() - 1});
    stack = roots;
    while (!stack.empty()) {
        anyval_imp_vector* v = stack.back();
        stack.pop_back();
        order.push_back(v);
        for (const anyval& e : v->value) {
            anyval_imp_vector* c = exact_vector(e.get());
            if (!c) continue;
            auto [it, fresh] = trial.try_emplace(c, trial_entry{c->ref_count()});
            --it->second.count;
            it->second.inside = true;
            if (fresh) stack.push_back(c);
        }
    }
    for (anyval_imp_vector* v : order) {
        trial_entry& t = trial.find(v)->second;
        if (t.count <= 0 || t.live) continue;
        t.live = true;
        stack.push_back(v);
        while (!stack.empty()) {
            anyval_imp_vector* w = stack.back();
            stack.pop_back();
            for (const anyval& e : w->value) {
                anyval_imp_vector* c = exact_vector(e.get());
                if (!c) continue;
                trial_entry& u = trial.find(c)->second;
                if (u.live) continue;
                u.live = true;
                stack.push_back(c);
            }
        }
    }
    for (anyval_imp_vector* v : order)
        if (!trial.find(v)->second.live) garbage.push_back(v);
    // A noted vector that is alive and held from among the scanned ones may
    // be on a cycle that its outside holders let go of later, with no store
    // to note it again: it stays noted. Any other can be on a cycle only
    // after a store, which notes that store's vector.
    for (anyval_imp_vector* r : roots) {
        const trial_entry& t = trial.find(r)->second;
        if (t.live && t.inside) still.push_back(r);
    }
    return order.size();
}

}  // namespace

std::size_t anyval_collect_cycles() noexcept {
    cycle_notes& n = t_notes;
    t_collection_due = false;
    if (n.noted.empty()) return 0;
    // Held by the list alone: it goes as any value goes, without a scan.
    // Nothing noted goes with it, since the list holds each noted vector.
    std::size_t kept = 0;
    for (anyval_imp_vector* r : n.noted) {
        if (r->ref_count() == 1) {
            r->noted = false;
            r->release();
        } else {
            n.noted[kept++] = r;
        }
    }
    n.noted.resize(kept);
    std::vector<anyval_imp_vector*> garbage, still;
    std::size_t scanned;
    try {
        scanned = find_garbage(n.noted, garbage, still);
    } catch (...) {
        // No memory for the scan: the notes stay as they are, for a later
        // collection when more has been noted.
        n.due = n.noted.size() + std::max(n.noted.size(), first_due);
        return 0;
    }
    // Held here while their elements go, so that none is destroyed with a
    // member still in it; then the last references free them.
    for (anyval_imp_vector* v : garbage) v->add_ref();
    for (anyval_imp_vector* v : garbage) v->clear();
    for (anyval_imp_vector* v : garbage) v->release();
    for (anyval_imp_vector* r : n.noted) r->noted = false;
    for (anyval_imp_vector* r : still) r->noted = true;
    // The list keeps the references of the vectors that stay noted.
    kept = 0;
    for (anyval_imp_vector* r : n.noted) {
        if (r->noted)
            n.noted[kept++] = r;
        else
            r->release();
    }
    n.noted.resize(kept);
    // The next collection waits for as many new notes as this one scanned,
    // so that the scans cost no more than the stores that asked for them.
    n.due = n.noted.size() + std::max(scanned, first_due);
    return garbage.size();
}

void anyval_collect_cycles_if_due() noexcept {
    if (t_notes.noted.size() >= t_notes.due) anyval_collect_cycles();
}
