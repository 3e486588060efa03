// evalcase [--tree] [--var NAME=TEXT]... TEXT
// Prints what a page would show for the expression TEXT: its value's text, or
// its error text (exit code 1). --tree runs every loop by the tree walk
// instead of the loop code, to compare the two by hand.
#include <cstdio>
#include <cstring>
#include <string>

#include "lang/evl_expr.h"
#include "tests/tools/evalcase_lib.h"

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> vars;
    const char* text = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tree") == 0) {
            evl_set_loop_code(false);
        } else if (std::strcmp(argv[i], "--var") == 0 && i + 1 < argc) {
            std::string def = argv[++i];
            auto eq = def.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "evalcase: --var takes NAME=TEXT\n");
                return 2;
            }
            vars.emplace_back(def.substr(0, eq), def.substr(eq + 1));
        } else if (!text) {
            text = argv[i];
        } else {
            std::fprintf(stderr, "usage: evalcase [--tree] [--var NAME=TEXT]... TEXT\n");
            return 2;
        }
    }
    if (!text) {
        std::fprintf(stderr, "usage: evalcase [--tree] [--var NAME=TEXT]... TEXT\n");
        return 2;
    }
    evalcase_result r = evalcase_run(text, vars);
    std::fwrite(r.text.data(), 1, r.text.size(), stdout);
    std::fputc('\n', stdout);
    return r.ok ? 0 : 1;
}
