// Templates that read the stand-in's nodes, written as a task run writes them.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/knv_data_source.h"
#include "tests/support/plant_fixture.h"
#include "tests/tools/render_lib.h"
#include "tests/support/files.h"


// Renders expressions against the plant project and keeps the resulting page, so that a test can
// compare its paragraphs with a list in the same order as its expressions.
class RenderRuntime : public plant_fixture {
protected:
    // A page of one paragraph per expression; vars are VAR directives.
    render_result render(const std::vector<std::string>& exprs, const std::string& vars = "",
                         const std::string& prj = "") {
        return render_expressions(root, prj.empty() ? project : prj, exprs, vars, &page);
    }
    // The paragraphs of the page, in order.
    std::vector<std::string> shown() const { return page_paragraphs(page); }
    // Replaced by each render call, so shown() speaks of the latest page. A test that calls
    // render_template itself has to fill it by hand.
    std::string page;
};

TEST_F(RenderRuntime, NamesValuesStatisticsSelectionsAndEvents) {
    // The node may be given by name or by number, and @temp is set before @series because the
    // latter reads it. The last expression gives 0 because TIME() is the run's fixed time, not the
    // clock.
    render_result r = render(
        {"NAME(CHAN('TEMP1', 0, 'Boiler'))", "CHUNIT(CHAN('TEMP1', 0, 'Boiler'))", "GETVAL(CHAN('TEMP1', 0, 'Boiler'))",
         "GETVAL(CHAN('PUMP1', 45, 0))", "SIZE(@series)", "@series[1]", "AVG(RNSTAT(@temp, 1772355600, 1772355660))",
         "AVG(RTSTAT(@temp, 1772355600, 1772355660))", "SIZE(SELCHAN(0, 'Plant', 0))", "SIZE(@ev)", "SEVERITY(@ev[1])",
         "NAME(CHAN(@ev[0]))", "TIME() - 1772366400"},
        "<!--$QV VAR NAME=temp VALUE=CHAN('TEMP1', 0, 'Boiler')-->\n"
        "<!--$QV VAR NAME=series VALUE=READVAL(@temp, 1772355600, 1772355660)-->\n"
        "<!--$QV VAR NAME=ev VALUE=EVENTS('Boiler')-->\n");
    ASSERT_EQ(r.status, render_written);
    EXPECT_FALSE(r.project_failed);
    EXPECT_TRUE(r.failed_nodes.empty());
    EXPECT_EQ(shown(), (std::vector<std::string>{"TEMP1", "deg C", "71.5", "3", "4", "60.75", "61.0625", "61.6021", "3",
                                                 "4", "500", "TEMP1", "0"}));
}

TEST_F(RenderRuntime, ArchiveTablesPageThroughTheArchive) {
    std::ostringstream a;
    for (int i = 0; i < 1024; ++i) a << (1000000 + i) << " 3 0 " << i << "\n";
    // The values repeat 0 to 6, which add up to 21; 70000 records hold 10000 such rounds, hence
    // the sum 210000 below.
    for (int i = 0; i < 70000; ++i) a << (2000000 + i) << " 4 0 " << i % 7 << " i\n";
    write_file("Boiler/archive.txt", a.str());
    std::string error;
    ASSERT_TRUE(qv_build_archive(root + "/Boiler/archive.txt", root + "/Boiler/archive.bin", error)) << error;
    // Starts the counts at zero after the archive is built, so they cover the render alone.
    qv_faults_reset();
    render_result r = render({"SIZE(READVAL(CHAN('TEMP1', 0, 0), 1000000, 1100000))"});
    ASSERT_EQ(r.status, render_written);
    EXPECT_EQ(shown(), (std::vector<std::string>{"1024"}));
    // A full read of 1024 records cannot tell whether more follow, so a second one is needed to
    // find the end.
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 2) << "1024 records take two reads";

    qv_faults_reset();
    r = render({"SIZE(READVAL(CHAN('PUMP1', 0, 0), 2000000, 2100000))", "SUM(RNSTAT(CHAN('PUMP1', 0, 0), 2000000, 2100000))"});
    EXPECT_EQ(shown(), (std::vector<std::string>{"65536", "210000"})) << "a series keeps 65,536 values, statistics all";
    // 70000 records fill 68 reads of 1024 and leave 368 for a 69th, which is short and so ends the
    // pass. Both expressions make the whole pass: the series reads on to the end although it keeps
    // just 65,536 values.
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 69 * 2);
}

TEST_F(RenderRuntime, FailedNodesShowErrorTextsAndAreNotTriedAgainInTheRun) {
    qv_fault hr;
    hr.hr = E_FAIL;
    // This one fault fails the first expression and marks node 0 as failed for the rest of the
    // run. Node 2 fails in another way: its host is not served yet.
    qv_fault_set("IBwRegArchive::ReadRecords", hr);
    render_result r = render({"RNSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660)", "GETVAL(CHAN('TEMP1', 0, 0))",
                              "NAME(CHAN('TEMP1', 0, 0))", "GETVAL(CHAN('SPEED', 0, 'Turbine'))",
                              "SIZE(SELCHAN(2, 0, 0))", "SELCHAN(2, 0, 1)", "EVENTS(2)"});
    ASSERT_EQ(r.status, render_written);
    // NAME and the plain SELCHAN still answer, because they need the project and not the failed
    // node.
    EXPECT_EQ(shown(), (std::vector<std::string>{"#RSTAT:ERROR#", "#GETVAL:ERROR#", "TEMP1", "#GETVAL:ERROR#", "1",
                                                 "#SELCHAN:ERROR#", "#EVENTS: ERROR#"}));
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 0) << "the failed node was not asked again";
    // Node 0 has an empty host, which is listed as "(local)".
    EXPECT_EQ(r.failed_nodes, (std::vector<std::string>{"(local)", "127.0.0.254"}));

    // The next run tries both again.
    qv_serve_host("127.0.0.254", root + "/Turbine");
    // Failure marks belong to one run. The fault is used up and the host is now served, so both
    // nodes give values.
    r = render({"GETVAL(CHAN('TEMP1', 0, 0))", "GETVAL(CHAN('SPEED', 0, 'Turbine'))"});
    EXPECT_EQ(shown(), (std::vector<std::string>{"71.5", "3000"}));
    EXPECT_TRUE(r.failed_nodes.empty());
}

TEST_F(RenderRuntime, WithoutAProject) {
    write_file("none.html", "<HTML>\n<BODY>\n<P><!--$QV ELT VALUE=NAME(1)--></P>\n<P><!--$QV ELT VALUE=EVENTS(0)--></P>\n"
                            "<P><!--$QV ELT VALUE=TIME()--></P>\n</BODY>\n</HTML>\n");
    render_request req;
    // No project is named in the request, which is not an error in itself: the page is written,
    // and the functions that need a data source show an error text. TIME() needs none and gives
    // run_time.
    req.template_path = root + "/none.html";
    req.output_folder = root;
    req.base_name = "OUT";
    req.extension = ".html";
    req.run_time = 1000;
    render_result r = render_template(req);
    ASSERT_EQ(r.status, render_written);
    page = read_whole_file(root + "/OUT.html");
    EXPECT_EQ(shown(), (std::vector<std::string>{"#NAME:NULL DATASRC#", "#EVENTS:NULL DATASRC#", "1000"}));

    // A project that cannot be read gives no page, as a task run writes none.
    std::filesystem::remove(root + "/OUT.html");
    // Unlike a request without a project, a named project that cannot be read fails the whole
    // page.
    r = render({"NAME(1)"}, "", root + "/missing.qvp");
    EXPECT_EQ(r.status, render_processing_failed);
    EXPECT_TRUE(r.project_failed);
    EXPECT_EQ(r.project_error, "No such file or directory");
    EXPECT_EQ(r.failure, root + "/page.html: no page written: its project could not be read");
    // The page of the earlier run was removed above, so a file found here could come from this run
    // alone.
    EXPECT_FALSE(std::filesystem::exists(root + "/OUT.html"));

    // The reader's line reaches the renderer.
    std::ofstream(root + "/bad.qvp") << "node 0 Boiler\nchannel 1 X\n";
    r = render({"NAME(1)"}, "", root + "/bad.qvp");
    EXPECT_TRUE(r.project_failed);
    EXPECT_EQ(r.project_error, "line 2: channel before any object");
    EXPECT_FALSE(std::filesystem::exists(root + "/OUT.html"));
}
