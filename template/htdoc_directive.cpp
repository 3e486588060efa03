#include "template/htdoc_directive.h"

#include <cstring>
#include <memory>

#include "core/charset.h"
#include "core/run_clock.h"
#include "lang/evl_compile.h"
#include "lang/evl_constant.h"

void directive_reader::set_text(std::string_view text) {
    compiler_.reset();
    text_.set_text(text);
}

bool directive_reader::take_value(evl_user_function* f, int flags) {
    text_.skip_blanks();
    const bool block = text_.at_block();
    // Compiled where it stands in the prepared text, unless its text is kept.
    std::string_view value;
    text_.read_value(value);
    int rc;
    if (flags & directive_no_text) {
        rc = compiler_.compile(value.data(), static_cast<int>(value.size()), f);
    } else {
        f->text.assign(value);
        rc = compiler_.compile(f->text.data(), static_cast<int>(f->text.size()), f);
    }
    // Only expressions are said not to compile: a wizard's parameters are
    // texts put into other directives, and what DOC wants of a value that is
    // no quoted text its reader says.
    if (rc != 0 && (kind_ == directive_elt || kind_ == directive_var))
        report_compile_error(f, flags & directive_no_text ? value : std::string_view(f->text), text_.rest(), block);
    compiler_.reset();
    if (rc != 0) {
        f->clear_body();
        return false;
    }
    return true;
}

namespace {
// For a name written with a "-" (a CSS property such as font-weight), which
// ends a name: how to write it; empty for any other text.
std::string hyphen_name_hint(std::string_view name) {
    const std::size_t end = name.find_last_not_of(" \t\r\n");
    name = name.substr(0, end == std::string_view::npos ? 0 : end + 1);
    if (name.empty() || name.front() == '-' || name.find('-') == std::string_view::npos) return std::string();
    for (char c : name)
        if (c != '-' && !directive_name_char(static_cast<unsigned char>(c))) return std::string();
    return "; a name that holds a \"-\" is written in quotes: '" + directive_excerpt(name) + "'=";
}
}  // namespace

void directive_reader::report_compile_error(const evl_user_function* f, std::string_view value, std::string_view after,
                                            bool block) {
    // A comment that ended early has said so; what was read of it is no value.
    if (!messages_ || quiet_) return;
    if (!messages_->wants_text()) {
        messages_->count_unmade();
        return;
    }
    std::string why;
    std::size_t b = 0, e = 0;
    const bool empty = value.find_first_not_of(" \t\r\n") == std::string_view::npos;
    const bool cut = !block && !after.empty();
    if (empty && cut)
        why = "the value ends at once";
    else if (empty)
        why = "no value is written after its \"=\"";
    else if (find_placeholder(value, 0, b, e))
        why = directive_excerpt(value.substr(b, e - b + 1)) + " names no parameter";
    else
        why = evl_compile_error_reason(compiler_.context(), value);
    std::string text = "compile error (" + directive_excerpt(f->name) + "): " + why;
    if (const std::string shown = directive_excerpt(value); !shown.empty()) text += ": " + shown;
    // A plain value ends before the next "name =": a statement of its own
    // that holds one is cut there, and what follows is read as further values.
    if (cut) {
        std::size_t eq = after.find('=');
        const std::string_view next = after.substr(0, eq == std::string_view::npos ? 0 : eq);
        // "STYLE.font-weight=" is no name and "=": the value ran on to "weight=".
        const std::size_t last = value.find_last_not_of(" \t\r\n");
        std::size_t from = last;
        if (last != std::string_view::npos && value[last] == '-')
            while (from > 0 && (value[from - 1] == '-' || directive_name_char(static_cast<unsigned char>(value[from - 1]))))
                --from;
        const std::string hint = from < last ? hyphen_name_hint(std::string(value.substr(from, last + 1 - from)) + std::string(next))
                                             : std::string();
        if (!hint.empty())
            text += hint;
        else
            text += (empty ? ", before \"" : "; the value ends before \"") +
                    directive_excerpt(after.substr(0, eq == std::string_view::npos ? 0 : eq + 1)) +
                    "\": a value that holds a name followed by \"=\" is written %{ ... }%";
        quiet_ = true;
    }
    report(text);
}

void directive_reader::report_comment_end(const html_elt_comment* comment, int kind) {
    const std::string word = directive_kind_word(kind);
    const std::string_view raw = comment->text ? std::string_view(comment->text) : std::string_view();
    if (comment->flags & ELT_COMMENT_UNENDED)
        report("the " + word + " comment has no end: it takes the rest of the template (is its \"-->\" missing?)");
    else if (raw.size() >= 2 && raw.substr(raw.size() - 2) == "<!")
        report("the " + word + " comment runs on to the next comment's \"<!--\" (is its \"-->\" missing?)");
    else
        report("the " + word + " comment ends at its first \"--\": what follows up to \">\" is dropped");
}

void directive_reader::report(std::string_view text) {
    if (!messages_) return;
    if (!messages_->wants_text()) {
        messages_->count_unmade();
        return;
    }
    if (line_ <= 0) {
        messages_->add(text);
        return;
    }
    std::string line = "line " + std::to_string(line_) + ": ";
    line.append(text);
    messages_->add(line);
}

std::string directive_excerpt(std::string_view text) {
    constexpr std::size_t shown = 60;
    std::string out(text.substr(0, utf8_cut_length(text, shown)));
    const bool cut = out.size() < text.size();
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    if (cut) out += "...";
    return out;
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

void directive_parameter_list::push_back(value_type f) {
    if (f) index_.emplace(f->name, &f->text);  // the first of a name stays
    functions_.push_back(std::move(f));
}

const std::string* directive_parameter_list::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

void prepare_directive_text(const char* comment, const directive_parameter_list* params, std::string& out,
                            held_bytes_charge& charge) {
    const std::string_view raw = comment ? std::string_view(comment) : std::string_view();
    // Decoding never lengthens a text.
    charge.drop();
    charge.add(raw.size());
    html_unescape(raw, out);
    if (!params || params->empty()) return;
    std::string substituted;
    const auto lookup = [params](std::string_view name) { return params->find(name); };
    // The text is counted before it is made, so a few placeholders of a long
    // parameter cannot build past the run's budget.
    if (substitute_placeholders(out, lookup, substituted, [&](std::size_t length) { charge.add(length); })) {
        out = std::move(substituted);
        charge.drop();
        charge.add(out.size());
    }
}

namespace {
// Unlinks *link's element and drops the list's reference to it.
void remove_at(html_element** link) {
    html_element* e = *link;
    *link = e->next;
    e->next = nullptr;
    e->release();
}

// Compiling costs far more than scanning, byte for byte.
constexpr std::size_t compiled_bytes_per_step = 64;

// The link of the first comment from *link on that is a directive of the kind;
// the reader is left after its kind word, text holding the prepared text and
// charge counting it. Null when there is none.
html_element** find_directive(html_element** link, int kind, const directive_parameter_list* params,
                              directive_reader& reader, std::string& text, held_bytes_charge& charge) {
    const bool substitutes = params && !params->empty();
    for (; *link; link = &(*link)->next) {
        if (run_clock_spent()) [[unlikely]]
            return nullptr;
        html_element* e = *link;
        if (e->kind() != html_kind::comment) continue;
        const char* raw = static_cast<html_elt_comment*>(e)->text;
        if (!raw) continue;
        // Decoding makes no kind word and unmakes none (the entities stand for
        // "&", "<" and ">", no name characters), so without a placeholder the
        // comment is tested as written and only the directive asked for is
        // prepared: each reading passes the other comments at the cost of a
        // look at their first bytes.
        if (!(substitutes && std::strstr(raw, "{$"))) {
            directive_text_reader as_written;
            as_written.set_text(raw);
            if (as_written.read_kind() != kind) continue;
        }
        prepare_directive_text(raw, params, text, charge);
        // A long text costs its compiling: a step for every few dozen bytes.
        if (run_clock_spent(text.size() / compiled_bytes_per_step)) [[unlikely]]
            return nullptr;
        reader.set_text(text);
        if (reader.read_kind() == kind) return link;
    }
    return nullptr;
}
}  // namespace

bool read_next_directive(int kind, html_element**& cursor, directive_property_list& out, int flags,
                         const directive_parameter_list* params, directive_reader* lent) {
    out.clear();
    std::unique_ptr<directive_reader> own;
    if (!lent) own = std::make_unique<directive_reader>();
    directive_reader& reader = lent ? *lent : *own;
    std::string text;
    held_bytes_charge charge;
    html_element** link = find_directive(cursor, kind, params, reader, text, charge);
    if (!link) return false;
    reader.begin_comment(static_cast<const html_elt_comment*>(*link), kind);
    bool ok = true;
    for (;;) {
        reader.skip_blanks();
        if (reader.at_end()) break;
        rc_ptr<evl_user_function> f = evl_user_function::make();
        const std::size_t at = reader.position();
        if (!reader.read_assignment(f.get(), flags)) {
            const std::string_view rest = reader.rest_from(at);
            reader.report(std::string(directive_kind_word(kind)) + ": a name and \"=\" expected at \"" +
                          directive_excerpt(rest) + "\": the rest of the directive is not read" +
                          hyphen_name_hint(rest.substr(0, rest.find('='))));
            ok = false;
            break;
        }
        f->line = reader.line();
        out.push_back(std::move(f));
    }
    reader.keep_counted(charge);
    reader.count_read();
    remove_at(link);
    cursor = link;
    return ok;
}

bool read_directive(int kind, html_element*& list, directive_property_list& out, int flags,
                    const directive_parameter_list* params, directive_reader* lent) {
    html_element** cursor = &list;
    return read_next_directive(kind, cursor, out, flags, params, lent);
}

void read_named_directives(int kind, html_element*& list, directive_property_list& out, int flags,
                           const directive_parameter_list* params, directive_reader* lent) {
    out.clear();
    std::unique_ptr<directive_reader> own;
    if (!lent) own = std::make_unique<directive_reader>();
    directive_reader& reader = lent ? *lent : *own;
    std::string text;
    held_bytes_charge charge;
    html_element** link = &list;
    const std::string word = directive_kind_word(kind);
    while ((link = find_directive(link, kind, params, reader, text, charge))) {
        reader.begin_comment(static_cast<const html_elt_comment*>(*link), kind);
        rc_ptr<evl_user_function> f = evl_user_function::make();
        if (reader.read_name_value(f.get(), flags)) {
            f->line = reader.line();
            reader.skip_blanks();
            if (!reader.at_end() && f->body)
                reader.report(word + " " + directive_excerpt(f->name) + ": the text after its VALUE is not read: \"" +
                              directive_excerpt(reader.rest()) + "\"");
            out.push_back(std::move(f));
        } else {
            reader.report(word + " not read: it is written " + word + " NAME=name VALUE=value");
        }
        reader.keep_counted(charge);
        reader.count_read();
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
