// A fresh program folder, registry folder and runtime folder for each test (the
// runtime folder names the server's temporary folder, which each engine start
// clears: test programs running side by side must not share one).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"
#include "tests/support/temp_folder.h"
#include "tests/support/time_zone.h"

class temp_env_test : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        home_ = root_ + "/home";
        registry_ = root_ + "/registry";
        run_ = root_ + "/run";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(run_);
        // A runtime folder must be the user's alone, or programs (Qt) ignore it.
        std::filesystem::permissions(run_, std::filesystem::perms::owner_all);
        setenv("PAGEWELL_HOME", home_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", registry_.c_str(), 1);
        reg_close_hives();
    }
    void TearDown() override {
        reg_close_hives();
    }

    class temp_folder dir_;  // "class": the platform's temp_folder() may be in scope too
    std::string root_, home_, registry_, run_;
};
