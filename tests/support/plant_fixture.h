// A copy of the plant fixture in a temporary folder, with its archive built,
// served by the stand-in runtime monitor as the node on this computer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "tests/support/temp_folder.h"

// Gives each test its own writable plant and points the process-wide monitor state at it, then
// resets that state so the next test starts afresh. A count of live BSTRs taken at the end of
// SetUp is compared in TearDown to find leaks.
class plant_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const char* data = std::getenv("PAGEWELL_TEST_DATA");
        ASSERT_NE(data, nullptr);
        root = dir_.path();
        // The contents of plant land directly in root, hence root/Boiler below.
        fs::copy(fs::path(data) / "monitor" / "plant", root, fs::copy_options::recursive);
        std::string error;
        ASSERT_TRUE(qv_build_archive(root + "/Boiler/archive.txt", root + "/Boiler/archive.bin", error)) << error;
        project = root + "/plant.qvp";
        qv_register_servers();
        qv_set_local_node(root + "/Boiler");
        qv_faults_reset();
        // Taken last, so strings that the set-up itself keeps alive are not blamed on the test.
        bstrs_before = bstr_live_count();
    }
    void TearDown() override {
        // EXPECT rather than ASSERT: after a leak the resets below must still run.
        EXPECT_EQ(bstr_live_count(), bstrs_before) << "a BSTR was not freed";
        qv_faults_reset();
        qv_stop_serving_hosts();
        qv_set_local_node("");
        qv_node_data::forget_all();
    }
    void write_file(const std::string& rel, const std::string& text) {
        std::ofstream f(root + "/" + rel, std::ios::binary | std::ios::trunc);
        f << text;
    }

    temp_folder dir_;
    std::string root, project;
    long bstrs_before = 0;
};
