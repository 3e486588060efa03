#include "core/anyval.h"

#include <cstring>
#include <typeinfo>

#include "core/numtext.h"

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

bool anyval_imp_string::get_int(std::int32_t& out) const { return parse_int_strict(value.c_str(), out); }

bool anyval_imp_string::get_double(double& out) const { return parse_double_strict(value.c_str(), out); }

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

void release_elements(anyval_vector& elements) {
    if (elements.empty()) return;
    bool nests = false;
    for (const auto& e : elements)
        if (e && e->ref_count() == 1 && !is_leaf(e.get())) nests = true;
    if (!nests) {
        elements.clear();
        return;
    }
    if (t_pending) {
        for (auto& e : elements) t_pending->push_back(std::move(e));
        elements.clear();
        return;
    }
    anyval_vector pending;
    t_pending = &pending;
    for (auto& e : elements) pending.push_back(std::move(e));
    elements.clear();
    while (!pending.empty()) {
        anyval last = std::move(pending.back());
        pending.pop_back();
        last.reset();  // may append the elements of a vector it destroys
    }
    t_pending = nullptr;
}
}  // namespace

anyval_imp_vector::~anyval_imp_vector() { release_elements(value); }

void anyval_imp_vector::clear() { release_elements(value); }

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
    s->value.assign(p ? p : "", p ? n : 0);
    slot.attach(s);
}

void anyval_set_vector(anyval& slot, int n) {
    auto* v = rc_new<anyval_imp_vector>();
    if (n > 0) v->value.resize(static_cast<std::size_t>(n));
    slot.attach(v);
}

anyval anyval_make_int(std::int32_t v) { return anyval::adopt(rc_new<anyval_imp_int>(v)); }
anyval anyval_make_float(double v) { return anyval::adopt(rc_new<anyval_imp_float>(v)); }
anyval anyval_make_string(std::string s) { return anyval::adopt(rc_new<anyval_imp_string>(std::move(s))); }
