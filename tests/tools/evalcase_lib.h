// Compiles and evaluates one expression text as a template would, and gives
// what the page would show: the value's text, or the error text.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct evalcase_result {
    bool ok = false;     // false: text holds an error text
    std::string text;
};

// vars: template variables (name, text) that the expression calls with "@name".
evalcase_result evalcase_run(const std::string& text,
                             const std::vector<std::pair<std::string, std::string>>& vars = {});
