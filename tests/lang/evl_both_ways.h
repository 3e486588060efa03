// Runs a test suite twice: every loop by the tree walk, then with the loop
// code, which must give the same results. Usage:
//   class Suite : public evl_both_ways {};   EVL_BOTH_WAYS(Suite);   TEST_P(Suite, Case) { ... }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lang/evl_expr.h"

class evl_both_ways : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        old_ = evl_loop_code_enabled();
        evl_set_loop_code(GetParam());
    }
    void TearDown() override { evl_set_loop_code(old_); }

private:
    bool old_ = true;
};

inline std::string evl_way_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "LoopCode" : "TreeWalk";
}

#define EVL_BOTH_WAYS(suite) INSTANTIATE_TEST_SUITE_P(Ways, suite, ::testing::Bool(), evl_way_name)
