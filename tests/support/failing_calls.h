// The failing-call library (failing_calls.cpp) as a test uses it: linked into
// the test program, where these functions set its rules, and preloaded into a
// real program that the test starts, through its environment.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace failing_calls {

// call ("open", "write", "pwrite", "fsync", "close", "rename", "unlink",
// "ftruncate") on paths that hold path_part fails with error: after skip such
// calls pass, count times (-1: always). False when no rule is left.
bool fail(const char* call, const char* path_part, int error, int count = -1, int skip = 0);
// No call fails any more.
void clear();
// How many calls the rules of that call name have failed (nullptr: of all).
int failed(const char* call = nullptr);

// Clears the rules when the test ends.
struct scope {
    ~scope() { clear(); }
};

#ifdef PW_FAILING_CALLS_LIB
// The environment entries that preload the library into a program, with its
// rules (as PW_FAILING_CALLS) and the file that turns them on (optional). An
// ASan-built program accepts a library before its runtime only when told so.
inline std::vector<std::string> preload_env(const std::string& rules, const std::string& switch_file = "") {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env{"LD_PRELOAD=" PW_FAILING_CALLS_LIB, "PW_FAILING_CALLS=" + rules,
                                 std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                                     "verify_asan_link_order=0"};
    if (!switch_file.empty()) env.push_back("PW_FAILING_CALLS_SWITCH=" + switch_file);
    return env;
}
#endif

}  // namespace failing_calls
