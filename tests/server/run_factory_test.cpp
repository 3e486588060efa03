// A task run with the program's own run factory: the real template processor
// and runtime library, reading the stand-in runtime's nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/run_factory.h"
#include "server/task_manager.h"
#include "tests/support/plant_fixture.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

class RunFactoryTest : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        setenv("PAGEWELL_HOME", root.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", (root + "/registry").c_str(), 1);
        reg_close_hives();
        fs::create_directories(root + "/out");
    }
    void TearDown() override {
        reg_close_hives();
        plant_fixture::TearDown();
    }
};

TEST_F(RunFactoryTest, ATaskRunWritesLiveValuesThroughTheRuntime) {
    write_file("report.htm",
               "<HTML>\r\n<HEAD>\r\n<!--$QV DOC PRJ='" + project + "'-->\r\n"
               "<!--$QV VAR NAME=temp VALUE=CHAN('TEMP1', 0, 'Boiler')-->\r\n</HEAD>\r\n<BODY>\r\n"
               "<P><!--$QV ELT VALUE=NAME(@temp)--></P>\r\n"
               "<P><!--$QV ELT VALUE=GETVAL(@temp)--></P>\r\n"
               "<P><!--$QV ELT VALUE=CHUNIT(@temp)--></P>\r\n"
               "</BODY>\r\n</HTML>\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    engine.set_clock([] { return 1772366400u; });
    engine.load();

    qvdoc_task_settings s;
    s.reset();
    s.SrcPath = root + "/report.htm";
    s.DstPath = root + "/out/report.html";
    rc_ptr<qvdoc_task> task = engine.add_task(s);
    engine.run_now(task.get(), false);
    engine.scheduler_tick();

    EXPECT_EQ(task->State & TS_GENERATE_FAILED, 0u);
    ASSERT_FALSE(task->MasterFile.empty());
    std::string page = read_whole_file(root + "/out/report.html");
    EXPECT_NE(page.find("<P>TEMP1</P>"), std::string::npos) << page;
    EXPECT_NE(page.find("<P>71.5</P>"), std::string::npos) << page;
    EXPECT_NE(page.find("<P>deg C</P>"), std::string::npos) << page;
    EXPECT_EQ(page.find("$QV"), std::string::npos) << "directives never reach the page";
    engine.stop();
}

// What the runtime says of a damaged node or project reaches the daily log of
// the run; a node without its archive or its event log still serves its
// current values.
TEST_F(RunFactoryTest, RuntimeReasonsReachTheDailyLog) {
    write_file("report.htm",
               "<HTML>\r\n<HEAD>\r\n<!--$QV DOC PRJ='" + project + "'-->\r\n</HEAD>\r\n<BODY>\r\n"
               "<P><!--$QV ELT VALUE=GETVAL(CHAN('TEMP1', 0, 'Boiler'))--></P>\r\n"
               "</BODY>\r\n</HTML>\r\n");
    const std::string good_project = read_whole_file(project);
    struct damage {
        const char* name;
        const char* file;
        std::string text;
        std::vector<std::string> lines;
        bool page_has_value;
    };
    const damage cases[] = {
        {"archive", "Boiler/archive.bin", "PWKNV",
         {"Error reading KNV (local): unreadable archive " + root + "/Boiler/archive.bin: truncated header"}, true},
        {"events", "Boiler/events.txt", "1\tnot a time\t1\t1\tA\tB\tC\n",
         {"Error reading KNV (local): " + root + "/Boiler/events.txt: line 1: "}, true},
        {"project", "plant.qvp", good_project + "stray words\n",
         {"Error reading QUORVEL project file: " + project + ": line " +
          std::to_string(std::count(good_project.begin(), good_project.end(), '\n') + 1) + ": unknown keyword stray"},
         false},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.name);
        qv_node_data::forget_all();
        std::error_code ec;
        for (auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().rfind("pwlog", 0) == 0) fs::remove(e.path(), ec);
        const std::string before = read_whole_file(root + "/" + c.file);
        write_file(c.file, c.text);

        pagewell_run_factory factory;
        qvdoc_task_manager engine(&factory);
        engine.set_clock([] { return 1772366400u; });
        engine.load();
        qvdoc_task_settings s;
        s.reset();
        s.SrcPath = root + "/report.htm";
        s.DstPath = root + "/out/report.html";
        rc_ptr<qvdoc_task> task = engine.add_task(s);
        engine.run_now(task.get(), false);
        engine.scheduler_tick();
        engine.stop();

        std::string log = read_daily_logs(root);
        for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
        if (c.page_has_value) {
            EXPECT_EQ(log.find("Error connecting to KNV"), std::string::npos) << log;
            EXPECT_NE(read_whole_file(root + "/out/report.html").find("<P>71.5</P>"), std::string::npos);
        }
        write_file(c.file, before);
        fs::remove(root + "/out/report.html", ec);
    }
}
}  // namespace
