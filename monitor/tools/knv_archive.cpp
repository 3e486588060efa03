// knv-archive: converts archive text files to the node's binary archive and back.
#include <cstdio>
#include <cstring>
#include <string>

#include "monitor/monitor.h"

// Picks the direction from the first argument and exits with 0 on success, 1 when the conversion
// reports an error, or 2 when the command line fits neither form.
int main(int argc, char** argv) {
    std::string error;
    if (argc == 4 && std::strcmp(argv[1], "build") == 0) {
        if (!qv_build_archive(argv[2], argv[3], error)) {
            std::fprintf(stderr, "knv-archive: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "dump") == 0) {
        std::string out;
        if (!qv_dump_archive(argv[2], out, error)) {
            std::fprintf(stderr, "knv-archive: %s\n", error.c_str());
            return 1;
        }
        // The dump is built whole before this, so a failed one leaves stdout empty; writing by
        // size keeps any zero bytes.
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: knv-archive build TEXT-FILE ARCHIVE-FILE\n       knv-archive dump ARCHIVE-FILE\n");
    return 2;
}
