// The client module in a program that lacks the functions it calls of the
// program (this one links no monitor; the one object the module reads of
// the program is given): it fails its loading, lazy as the loading is, and
// says what it lacks, instead of ending the program at the first call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

extern "C" __attribute__((visibility("default"))) void* host_object[8] __asm__("_ZTV20com_connection_point");
void* host_object[8] = {};

TEST(NodeClientModule, AProgramWithoutTheFunctionsItCallsCannotLoadIt) {
    void* module = dlopen(KNV_REMOTE_MODULE, RTLD_LAZY | RTLD_LOCAL);
    const char* why = module ? "" : dlerror();
    if (module) dlclose(module);
    EXPECT_EQ(module, nullptr);
    EXPECT_NE(std::string(why ? why : "").find("undefined symbol: _Z"), std::string::npos) << why;
}
