// The demo plant (monitor/demo) as the help describes it: a copy of what the
// demo ships in a temporary folder, served as the node on this computer and
// read at the help's moment, 2026-03-01 12:00:00 UTC, in the time zone UTC.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "tests/support/temp_folder.h"
#include "tests/support/time_zone.h"

class demo_plant {
public:
    static constexpr std::int32_t moment = 1772366400;

    // The project at folder()/demo.qvp, its node's data in folder()/Plant.
    demo_plant() {
        namespace fs = std::filesystem;
        const fs::path demo = fs::path(PAGEWELL_SOURCE_DIR) / "monitor" / "demo";
        root_ = dir_.path();
        // Only what the demo ships: an archive left by a demo served from the source tree is not part of it.
        fs::create_directory(root_ + "/Plant");
        fs::copy_file(demo / "demo.qvp", root_ + "/demo.qvp");
        fs::copy_file(demo / "Plant" / "node.txt", root_ + "/Plant/node.txt");
        qv_register_servers();
        qv_faults_reset();
        qv_set_node_clock(moment);
        qv_set_local_node(root_ + "/Plant");
    }
    ~demo_plant() {
        qv_set_local_node("");
        qv_node_data::forget_all();
        qv_set_node_clock(0);
    }
    demo_plant(const demo_plant&) = delete;
    demo_plant& operator=(const demo_plant&) = delete;

    const std::string& folder() const { return root_; }
    std::string project() const { return root_ + "/demo.qvp"; }

private:
    time_zone_scope utc_{"UTC"};
    temp_folder dir_;
    std::string root_;
};
