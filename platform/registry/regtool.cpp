// pagewell-reg: loads and dumps the registry store as ".reg" text.
//   pagewell-reg export [-o FILE] [KEY]   (KEY defaults to the server's task list)
//   pagewell-reg import FILE|-
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <fstream>
#include <string>

#include "platform/registry/regfile.h"

namespace {

// Goes through the same split at the first backslash as a KEY typed by the user, so it must start
// with a root name that reg_root_from_name knows.
const char k_task_list[] = "HKEY_LOCAL_MACHINE\\Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList";

int usage() {
    std::fprintf(stderr,
                 "usage: pagewell-reg export [-o FILE] [KEY]\n"
                 "       pagewell-reg import FILE|-\n"
                 "KEY defaults to %s\n"
                 "the store lives in %s\n",
                 k_task_list, reg_store_folder().c_str());
    return 2;
}

// Loops because write may take only part of the buffer; done marks where the next call goes on. An
// empty text succeeds without a call.
bool write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Returns the exit code: 0 when done, 1 when the work failed, 2 for wrong usage.
int run(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "export") {
        std::string file, key = k_task_list;
        // Whatever is not "-o" with a value after it is taken as KEY, and the last one given wins.
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
                file = argv[++i];
            else
                key = argv[i];
        }
        // Splits root from subkey: "HKEY_LOCAL_MACHINE\Software" has its backslash at 18, so sub
        // is "Software". Without a backslash the whole text is the root name and sub stays empty,
        // which names the root itself.
        std::size_t slash = key.find('\\');
        HKEY root = reg_root_from_name(key.substr(0, slash).c_str());
        if (!root) return usage();
        std::string sub = slash == std::string::npos ? std::string() : key.substr(slash + 1);
        std::string text, error;
        if (!reg_export_text(root, sub.c_str(), text, &error)) {
            if (error.empty())
                std::fprintf(stderr, "pagewell-reg: cannot open %s\n", key.c_str());
            else
                std::fprintf(stderr, "pagewell-reg: cannot read %s: %s\n", key.c_str(), error.c_str());
            return 1;
        }
        if (file.empty() || file == "-") return write_all(1, text) ? 0 : 1;
        // The text holds logins and scrambled passwords: owner-only, like the store.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror(file.c_str());
            return 1;
        }
        bool ok = write_all(fd, text);
        // close stands first in the expression so that the descriptor is closed even after a
        // failed write; an error from close also makes the exit code 1.
        ok = ::close(fd) == 0 && ok;
        return ok ? 0 : 1;
    }
    if (cmd == "import" && argc == 3) {
        std::string text;
        if (std::strcmp(argv[2], "-") == 0) {
            text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
            std::ifstream in(argv[2], std::ios::binary);
            if (!in) {
                std::perror(argv[2]);
                return 1;
            }
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string error;
        if (!reg_import_text(text, error)) {
            std::fprintf(stderr, "pagewell-reg: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}

int main(int argc, char** argv) {
    // The exit code is kept while the hives are closed, so every return inside run passes through
    // that step.
    int rc = run(argc, argv);
    // The store is one file again after the tool has run.
    reg_close_hives();
    return rc;
}
