#include "template/htdoc_directive.h"

#include <cstring>
#include <memory>

#include "lang/evl_constant.h"

void directive_reader::set_text(std::string_view text) {
    compiler_.reset();
    text_.set_text(text);
}

bool directive_reader::take_value(evl_user_function* f, int flags) {
    text_.skip_blanks();
    std::string value;
    text_.read_value(value);
    int rc;
    if (flags & directive_no_text) {
        rc = compiler_.compile(value.data(), static_cast<int>(value.size()), f);
    } else {
        f->text = std::move(value);
        rc = compiler_.compile(f->text.data(), static_cast<int>(f->text.size()), f);
    }
    compiler_.reset();
    if (rc != 0) {
        f->clear_body();
        return false;
    }
    return true;
}

bool directive_reader::read_assignment(evl_user_function* f, int flags) {
    f->clear();
    text_.skip_blanks();
    if (!text_.read_name(f->name)) return false;
    text_.skip_blanks();
    if (!text_.read_char('=')) return false;
    take_value(f, flags);
    return true;
}

bool directive_reader::read_name_value(evl_user_function* f, int flags) {
    f->clear();
    text_.skip_blanks();
    if (!text_.read_keyword("NAME")) return false;
    text_.skip_blanks();
    if (!text_.read_char('=')) return false;
    text_.skip_blanks();
    if (!text_.read_name(f->name)) return false;
    text_.skip_blanks();
    if (!text_.read_keyword("VALUE")) return false;
    text_.skip_blanks();
    if (!text_.read_char('=')) return false;
    take_value(f, flags);
    return true;
}

void prepare_directive_text(const char* comment, const directive_parameter_list* params, std::string& out) {
    html_unescape(comment ? std::string_view(comment) : std::string_view(), out);
    if (!params || params->empty()) return;
    substitute_parameters(out, [params](std::string_view name) -> const std::string* {
        for (const auto& p : *params)
            if (p && p->name == name) return &p->text;
        return nullptr;
    });
}

namespace {
// Unlinks *link's element and drops the list's reference to it.
void remove_at(html_element** link) {
    html_element* e = *link;
    *link = e->next;
    e->next = nullptr;
    e->release();
}

// The link of the first comment from *link on that is a directive of the kind;
// the reader is left after its kind word. Null when there is none.
html_element** find_directive(html_element** link, int kind, const directive_parameter_list* params,
                              directive_reader& reader, std::string& text) {
    for (; *link; link = &(*link)->next) {
        html_element* e = *link;
        if (e->kind() != html_kind::comment) continue;
        const char* raw = static_cast<html_elt_comment*>(e)->text;
        if (!raw) continue;
        // Cheap test before decoding: a directive starts so, unless a placeholder
        // may still make it one.
        if (std::strncmp(raw, "$QV ", 4) != 0 && !(params && !params->empty() && std::strstr(raw, "{$")))
            continue;
        prepare_directive_text(raw, params, text);
        reader.set_text(text);
        if (reader.read_kind() == kind) return link;
    }
    return nullptr;
}
}  // namespace

bool read_directive(int kind, html_element*& list, directive_property_list& out, int flags,
                    const directive_parameter_list* params, directive_reader* lent) {
    out.clear();
    std::unique_ptr<directive_reader> own;
    if (!lent) own = std::make_unique<directive_reader>();
    directive_reader& reader = lent ? *lent : *own;
    std::string text;
    html_element** link = find_directive(&list, kind, params, reader, text);
    if (!link) return false;
    bool ok = true;
    for (;;) {
        reader.skip_blanks();
        if (reader.at_end()) break;
        rc_ptr<evl_user_function> f = evl_user_function::make();
        if (!reader.read_assignment(f.get(), flags)) {
            ok = false;
            break;
        }
        out.push_back(std::move(f));
    }
    remove_at(link);
    return ok;
}

void read_named_directives(int kind, html_element*& list, directive_property_list& out, int flags,
                           const directive_parameter_list* params) {
    out.clear();
    directive_reader reader;
    std::string text;
    html_element** link = &list;
    while ((link = find_directive(link, kind, params, reader, text))) {
        rc_ptr<evl_user_function> f = evl_user_function::make();
        if (reader.read_name_value(f.get(), flags)) out.push_back(std::move(f));
        remove_at(link);
    }
}

int directive_property_value(const directive_property_list& list, std::string_view name, anyval& out) {
    out.reset();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const evl_user_function* f = list[i].get();
        if (!f || f->name != name) continue;
        if (!f->body || !evl_constant_value(f->body.get(), out)) return -1;
        return static_cast<int>(i);
    }
    return -1;
}

int directive_property(const directive_property_list& list, std::string_view name, std::string& out) {
    out.clear();
    anyval v;
    int i = directive_property_value(list, name, v);
    if (i < 0 || anyval_type_of(v) != anyval_type_string) return -1;
    const std::string* s = v->get_string();
    if (!s) return -1;
    out = *s;
    return i;
}
