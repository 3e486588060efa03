// A fresh program folder and registry folder for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/registry/registry.h"

class temp_env_test : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pw-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ + "/home";
        registry_ = root_ + "/registry";
        std::filesystem::create_directories(home_);
        setenv("PAGEWELL_HOME", home_.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", registry_.c_str(), 1);
        reg_close_hives();
    }
    void TearDown() override {
        reg_close_hives();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string root_, home_, registry_;
};

// A local calendar time as seconds since 1970, daylight saving left to the C library.
inline std::time_t local_time_at(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}
