// A fresh program folder and registry folder for each test.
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
        std::filesystem::create_directories(home_);
        setenv("PAGEWELL_HOME", home_.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", registry_.c_str(), 1);
        reg_close_hives();
    }
    void TearDown() override {
        reg_close_hives();
    }

    temp_folder dir_;
    std::string root_, home_, registry_;
};
