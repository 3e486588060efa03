// A task run with the program's own run factory: the real template processor
// and runtime library, reading the stand-in runtime's nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/run_factory.h"
#include "server/task_manager.h"
#include "tests/monitor/plant_fixture.h"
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
}  // namespace
