/*
 * Takes a WIZ directive and the WPARM directives that follow it out of an element list and turns
 * them into plain fields and parameter objects. Reading starts from a cleared state and ends at
 * once when no WIZ is found. The parameters' functions can then be handed, in reading order, to
 * the reading of other directives.
 */
#include "template/htdoc_wizard.h"

void htdoc_wizard::clear() {
    clsid.clear();
    name.clear();
    desc.clear();
    parameters.clear();
}

void htdoc_wizard::read(html_element*& list, directive_reader* reader) {
    clear();
    directive_property_list props;
    if (!read_directive(directive_wiz, list, props, directive_keep_text, nullptr, reader)) return;
    directive_property(props, "CLSID", clsid);
    directive_property(props, "NAME", name);
    directive_property(props, "DESC", desc);
    if (name.empty()) name = "Obj";
    // Each parameter is the first WPARM after the one before: the list is
    // passed once, however many there are.
    html_element** cursor = &list;
    while (read_next_directive(directive_wparm, cursor, props, directive_keep_text, nullptr, reader)) {
        rc_ptr<htdoc_wparm> p = rc_make<htdoc_wparm>();
        if (directive_property(props, "NAME", p->function->name) < 0 && reader) {
            // Only a quoted name makes a parameter: NAME=TANK names none.
            std::string written;
            // The loop runs on after a match, so with several NAME entries the report shows the
            // last one.
            for (const auto& f : props)
                if (f->name == "NAME") written = directive_excerpt(f->text);
            reader->report("WPARM: its NAME " + (written.empty() ? std::string("is missing") : "(" + written + ") is no quoted text") +
                           ", so it makes no parameter (write NAME='" + (written.empty() ? "NAME" : written) + "')");
        }
        directive_property(props, "DESC", p->desc);
        directive_property(props, "TYPE", p->type);
        directive_property(props, "PROMPT", p->prompt);
        // VALUE is kept as written and not computed here; the first one counts.
        for (const auto& f : props) {
            if (f->name == "VALUE") {
                p->function->text = f->text;
                break;
            }
        }
        // A nameless parameter is dropped even when there was no reader to report it, so each
        // entry kept has a name.
        if (!p->function->name.empty()) parameters.push_back(std::move(p));
    }
}

directive_parameter_list htdoc_wizard::parameter_functions() const {
    directive_parameter_list out;
    out.reserve(parameters.size());
    for (const auto& p : parameters) out.push_back(p->function);
    return out;
}
