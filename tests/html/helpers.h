/*
 * Gives the HTML tests a one-call trip through parser and printer, on a fresh document that ends
 * with the call.
 */
#pragma once

#include <sstream>
#include <string>

#include "html/html_object.h"
#include "html/html_printer.h"

// Parse then print; "!" when the parse fails.
inline std::string round_trip(const std::string& in) {
    rc_ptr<html_document> doc = rc_make<html_document>();
    if (!doc->parse(in.data(), in.size())) return "!";
    std::ostringstream out;
    doc->print(out, PRINT_NORMALIZED);
    return out.str();
}
