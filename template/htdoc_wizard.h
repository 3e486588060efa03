// The template wizard's description: the WIZ directive and its parameters
// (WPARM), whose values replace the "{$NAME}" placeholders of other directives.
#pragma once

#include <string>
#include <vector>

#include "core/rc.h"
#include "html/html_object.h"
#include "lang/evl_user_function.h"
#include "template/htdoc_directive.h"

// One wizard parameter.
class htdoc_wparm : public rc_object {
public:
    htdoc_wparm() : function(evl_user_function::make()) {}
    ~htdoc_wparm() override = default;

    rc_ptr<evl_user_function> function;  // name: NAME; text: the VALUE as written
    std::string desc;
    std::string type;
    std::string prompt;
};

// The WIZ directive and its WPARM entries.
class htdoc_wizard {
public:
    // Reads (and removes) the directives from HEAD's children, with the
    // reader lent when one is (it keeps the texts read counted).
    void read(html_element*& list, directive_reader* reader = nullptr);
    void clear();
    // The parameters' functions, in order, for placeholder substitution.
    directive_parameter_list parameter_functions() const;

    std::string clsid;
    std::string name;
    std::string desc;
    std::vector<rc_ptr<htdoc_wparm>> parameters;
};
