// The failing-call library (failing_calls.cpp) as a test uses it: in its own
// process, where the program runs itself again with the library preloaded,
// and in a child program, through the environment.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef PW_FAILING_CALLS_LIB
#error "PW_FAILING_CALLS_LIB names the failing-call library"
#endif

namespace failing_calls {

// The environment entries that preload the library into a program (an
// ASan-built one accepts a library before its runtime only when told so).
inline std::vector<std::string> preload_env(const std::string& rules = "") {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    std::vector<std::string> env{"LD_PRELOAD=" PW_FAILING_CALLS_LIB,
                                 "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
    if (!rules.empty()) env.push_back("PW_FAILING_CALLS=" + rules);
    return env;
}

// Called before main: runs this program again with the library preloaded,
// once; where that cannot be done, the tests that need it skip.
inline void preload_into_this_program() {
    if (std::getenv("PW_FAILING_CALLS_RUN")) return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
        std::size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    if (args.empty()) return;
    for (const std::string& e : preload_env()) {
        std::size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    ::setenv("PW_FAILING_CALLS_RUN", "1", 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
}

template <typename F>
F function(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// The library is in this process.
inline bool loaded() { return function<void (*)()>("pw_fail_calls_clear") != nullptr; }

// call ("open", "write", "fsync", "close", "rename", "unlink", "ftruncate")
// on paths that hold path_part fails with error, after skip such calls pass,
// count times (-1: always).
inline bool fail(const char* call, const std::string& path_part, int error, int count = -1, int skip = 0) {
    auto f = function<int (*)(const char*, const char*, int, int, int)>("pw_fail_calls");
    return f && f(call, path_part.c_str(), error, skip, count) != 0;
}

inline void clear() {
    if (auto f = function<void (*)()>("pw_fail_calls_clear")) f();
}

// How many calls of that name the rules have failed.
inline int failed(const char* call) {
    auto f = function<int (*)(const char*)>("pw_failed_calls");
    return f ? f(call) : 0;
}

// Clears the rules when the test ends.
struct scope {
    ~scope() { clear(); }
};

}  // namespace failing_calls
