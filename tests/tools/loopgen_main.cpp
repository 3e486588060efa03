// loopgen [--first SEED] [--count N] [--out DIR] [--check] [--bounded PASSES]
// loopgen --diff TEXT | --transcript TEXT
// Prints the random loop programs of seeds SEED to SEED+N-1 (default 0 and
// 10), one a line; --out writes each into DIR/loopgen-SEED instead (a seed
// corpus for the fuzz target); --check runs each with the loop code off and
// on and prints every difference (exit code 1 when there is one); --bounded
// leaves out the programs that the fuzz target would skip for their loops.
// --diff compares the two ways for one text of one's own (exit code 1 when
// they differ); --transcript prints what the tree walk shows of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/tools/loopdiff_lib.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--diff") == 0) {
        const std::string report = loopdiff_check(argv[2]);
        std::printf("%s\n", report.empty() ? "same both ways" : report.c_str());
        return report.empty() ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--transcript") == 0) {
        std::printf("%s", loopdiff_transcript(argv[2], loopdiff_mode::tree, loopdiff_default_functions(), true).c_str());
        return 0;
    }
    std::uint64_t first = 0, count = 10;
    const char* out = nullptr;
    bool check = false;
    std::int64_t bounded = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc) {
            first = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (std::strcmp(argv[i], "--bounded") == 0 && i + 1 < argc) {
            bounded = std::strtoll(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else {
            std::fprintf(stderr, "usage: loopgen [--first SEED] [--count N] [--out DIR] [--check] [--bounded PASSES]\n"
                         "       loopgen --diff TEXT | --transcript TEXT\n");
            return 2;
        }
    }
    int differences = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const std::string text = loopgen_program(seed);
        if (bounded > 0 && !loopdiff_bounded(text, bounded)) continue;
        if (check) {
            const std::string report = loopdiff_check(text);
            if (!report.empty()) {
                ++differences;
                std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), report.c_str());
            }
        } else if (out) {
            std::ofstream f(std::string(out) + "/loopgen-" + std::to_string(seed), std::ios::binary);
            f << text;
            if (!f) {
                std::fprintf(stderr, "loopgen: cannot write into %s\n", out);
                return 2;
            }
        } else {
            std::printf("%s\n", text.c_str());
        }
    }
    if (check) std::printf("%d of %llu programs differ\n", differences, static_cast<unsigned long long>(count));
    return differences ? 1 : 0;
}
