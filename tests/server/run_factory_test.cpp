// A task run with the program's own run factory: the real template processor
// and runtime library, reading the stand-in runtime's nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/anyval.h"
#include "core/stack_guard.h"
#include "platform/com/kernel.h"
#include "server/run_factory.h"
#include "server/run_limits.h"
#include "server/task_manager.h"
#include "tests/support/limit_templates.h"
#include "tests/support/plant_fixture.h"
#include "tests/support/files.h"
#include "tests/support/help_statements.h"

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
        unsetenv("PAGEWELL_RUN_TIME_LIMIT");
        unsetenv("PAGEWELL_PAGE_SIZE_LIMIT");
        unsetenv("PAGEWELL_RUN_MEMORY_LIMIT");
        reg_close_hives();
        plant_fixture::TearDown();
    }

    // A page of the paragraph body (and vars in its HEAD), then one that shows 2.
    static std::string page_of(const std::string& body, const std::string& prj = "", const std::string& vars = "") {
        return "<HTML>\r\n<HEAD>\r\n" + (prj.empty() ? "" : "<!--$QV DOC PRJ='" + prj + "'-->\r\n") + vars +
               "</HEAD>\r\n<BODY>\r\n" + body + "\r\n<P><!--$QV ELT VALUE=1 + 1--></P>\r\n</BODY>\r\n</HTML>\r\n";
    }
    // page_of with one paragraph of the value of a text.
    static std::string value_page(const std::string& value, const std::string& prj = "") {
        return page_of("<P><!--$QV ELT VALUE=%{" + value + "}%--></P>", prj);
    }
    // The healthy task: a live value of the plant.
    void write_healthy_template() {
        write_file("report.htm",
                   "<HTML>\r\n<HEAD>\r\n<!--$QV DOC PRJ='" + project + "'-->\r\n</HEAD>\r\n<BODY>\r\n"
                   "<P><!--$QV ELT VALUE=GETVAL(CHAN('TEMP1', 0, 'Boiler'))--></P>\r\n</BODY>\r\n</HTML>\r\n");
    }
    // A task of the template root/name.htm writing root/out/name.html, marked to run now.
    rc_ptr<qvdoc_task> add_run(qvdoc_task_manager& engine, const std::string& name) {
        qvdoc_task_settings s;
        s.reset();
        s.SrcPath = root + "/" + name + ".htm";
        s.DstPath = root + "/out/" + name + ".html";
        rc_ptr<qvdoc_task> t = engine.add_task(s);
        engine.run_now(t.get(), false);
        return t;
    }
    // Runs a task of each (name, template) and then the healthy task in one
    // tick of the engine, and checks the healthy page; the tasks in order.
    std::vector<rc_ptr<qvdoc_task>> run_beside_healthy(qvdoc_task_manager& engine,
                                                       const std::vector<std::pair<std::string, std::string>>& pages) {
        write_healthy_template();
        engine.set_clock([] { return 1772366400u; });
        engine.load();
        std::vector<rc_ptr<qvdoc_task>> tasks;
        for (const auto& [name, text] : pages) {
            write_file(name + ".htm", text);
            tasks.push_back(add_run(engine, name));
        }
        rc_ptr<qvdoc_task> healthy = add_run(engine, "report");
        anyval_collect_cycles();
        // On a thread with the scheduler's stack, as the engine runs its ticks.
        kernel_thread scheduler;
        EXPECT_TRUE(scheduler.start([&] { engine.scheduler_tick(); }, stack_size_for_templates));
        scheduler.join();
        EXPECT_EQ(healthy->State & TS_GENERATE_FAILED, 0u);
        EXPECT_NE(read_whole_file(root + "/out/report.html").find("<P>71.5</P>"), std::string::npos);
        return tasks;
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

// What the processor says of a template and its page reaches the daily log,
// a line each after the template's name, also when the run stops at its
// project: the directive's line and the reason, and DEBUG's texts.
TEST_F(RunFactoryTest, TheProcessorsMessagesReachTheDailyLog) {
    write_file("typo.htm", page_of("<P><!--$QV ELT VALUE=FORMAT('%d', 1--></P>\r\n<P><!--$QV ELT VALUE=DEBUG('seen', 1)--></P>",
                                   project));
    write_file("lost.htm", page_of("<P><!--$QV ELEMENT VALUE=1--></P>", root + "/missing.qvp"));
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    engine.set_clock([] { return 1772366400u; });
    engine.load();
    rc_ptr<qvdoc_task> typo = add_run(engine, "typo");
    rc_ptr<qvdoc_task> lost = add_run(engine, "lost");
    engine.scheduler_tick();
    engine.stop();
    EXPECT_EQ(typo->State & TS_GENERATE_FAILED, 0u);
    EXPECT_NE(lost->State & TS_GENERATE_FAILED, 0u);
    const std::string log = read_daily_logs(root);
    for (const std::string& line :
         {"Template " + root + "/typo.htm: line 6: compile error (VALUE): syntax error at the end: a \")\" is missing: FORMAT('%d', 1",
          "Template " + root + "/typo.htm: DEBUG:seen1",
          "Error reading QUORVEL project file: " + root + "/missing.qvp: No such file or directory",
          "Template " + root + "/lost.htm: line 6: comment not read as a directive (the kind words are DOC, VAR, ELT, WIZ and WPARM, in "
          "capitals): <!--$QV ELEMENT VALUE=1-->"})
        EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line << "\n" << log;
    expect_help_says("messages-go",
                     "a line each in the daily log after \"Template file:\", and on the standard error of render, with the line "
                     "of the template the directive stands on");
}

// A template changed while the server runs is what the task's next run uses.
TEST_F(RunFactoryTest, EachRunReadsItsTemplateAnew) {
    expect_help_says("template-read",
                     "Each run reads its template anew: a template changed while the server runs is used from the task's "
                     "next run on");
    EXPECT_TRUE(readme_says("Each run reads its template anew: a template changed while the server runs is used from "
                            "the task's next run on."));
    write_file("edited.htm", value_page("'before'", project));
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    std::uint32_t now = 1772366400u;
    engine.set_clock([&] { return now; });
    engine.load();
    rc_ptr<qvdoc_task> task = add_run(engine, "edited");
    engine.scheduler_tick();
    EXPECT_NE(read_whole_file(root + "/out/edited.html").find("<P>before</P>"), std::string::npos);
    write_file("edited.htm", value_page("'after'", project));
    engine.run_now(task.get(), false);
    ++now;
    engine.scheduler_tick();
    engine.stop();
    EXPECT_NE(read_whole_file(root + "/out/edited.html").find("<P>after</P>"), std::string::npos);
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
// Templates that once ended the process, each run as a task beside a healthy
// one: each writes its page (with the error text where the rules call for
// one) or fails its run with a logged reason, and the healthy task's page is
// whole. A run leaves no list that holds itself behind.
TEST_F(RunFactoryTest, TemplatesThatEndedTheProcessRunAsTasksBesideAHealthyOne) {
    ASSERT_EQ(::mkfifo((root + "/pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root + "/pipe.qvp").c_str(), 0600), 0);
    auto page = [](const std::string& value, const std::string& prj = "") { return value_page(value, prj); };
    struct bad {
        const char* name;
        std::string text;
        std::string shown;  // empty: the run fails
        bool prefix = false;  // shown begins the value
        std::string logged = {};  // why a failed run says it failed
    };
    // Forty functions, each the call of the next inside a sum of 9,000 terms:
    // deeper than the scheduler's stack.
    std::string nesting = "<HTML>\r\n<HEAD>\r\n";
    for (int i = 0; i < 40; ++i) {
        nesting += "<!--$QV VAR NAME=f" + std::to_string(i) + " VALUE=" + (i < 39 ? "@f" + std::to_string(i + 1) : "1");
        for (int k = 0; k < 9000; ++k) nesting += " + 1";
        nesting += "-->\r\n";
    }
    nesting += "</HEAD>\r\n<BODY>\r\n<P><!--$QV ELT VALUE=@f0--></P>\r\n<P><!--$QV ELT VALUE=1 + 1--></P>\r\n</BODY>\r\n</HTML>\r\n";
    // The run's budget: 160 MiB, which holds what the nesting template
    // compiles to (some 110 MiB, counted as the run's) but not the 200 MiB
    // of texts that the budget case builds.
    setenv("PAGEWELL_RUN_MEMORY_LIMIT", "160", 1);
    const bad cases[] = {
        {"nesting", nesting, "#RECURS:f", true},
        {"budget", page("var s = 'x'; var i; for i = 0 to 19 do s = s + s; var l = LIST(); "
                        "for i = 0 to 199 do l[i] = s + i; SIZE(l);"),
         "#MEMORY#"},
        {"cycles", page("var k; for k = 0 to 999999 do (var x = LIST(k); x[0] = x;); 1;"), "1"},
        {"cycle", page("var x = LIST(1, 2); x[0] = x; DEBUG(x);"), "0"},
        {"deep", page("var a = LIST(); var i; for i = 1 to 100000 do a = LIST(a); DEBUG(a);"), "0"},
        {"doubling", page("var s = 'x'; var i; for i = 0 to 40 do s = s + s; SIZE(s);"), "#MEMORY#"},
        {"zero", page("READLIST('/dev/zero')"), "#READLIST(/dev/zero:-1):error opening file"},
        {"fifo", page("READLIST('" + root + "/pipe.txt')"), "#READLIST(" + root + "/pipe.txt:-1):error opening file"},
        // A project that cannot be loaded is named with the reader's reason.
        {"project", page("1", root + "/pipe.qvp"), "", false, root + "/pipe.qvp: not a regular file"},
        {"no project", page("1", root + "/none/plant.qvp"), "", false,
         root + "/none/plant.qvp: No such file or directory"},
        {"damaged project", page("1", root + "/damaged.qvp"), "", false,
         root + "/damaged.qvp: line 2: channel before any object"},
        {"leak", page("var x = LIST(1); x[0] = x; 1;"), "1"},
        // Each line reads the file again: READLIST's share of the run runs
        // out long before the nesting does, and the last line shows it.
        {"lists", page("var v = READLIST('self.lst'); v[3];"),
         "#READLIST(" + root + "/self.lst:4):#READLIST(" + root + "/self.lst:-1):too much read in this run"},
    };
    write_file("damaged.qvp", "node 0 Boiler\nchannel 1 X\n");
    write_file("self.lst", "READLIST('self.lst')\r\nREADLIST('self.lst')\r\nREADLIST('self.lst')\r\nREADLIST('self.lst')\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    std::vector<std::pair<std::string, std::string>> pages;
    for (const bad& c : cases) pages.emplace_back(c.name, c.text);
    const std::vector<rc_ptr<qvdoc_task>> tasks = run_beside_healthy(engine, pages);
    const std::string log = read_daily_logs(root);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const bad& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.shown.empty()) {
            EXPECT_TRUE(tasks[i]->State & TS_GENERATE_FAILED);
            EXPECT_NE(log.find("Error reading QUORVEL project file: " + c.logged + "\r\n"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(tasks[i]->State & TS_GENERATE_FAILED, 0u);
        const std::string out = read_whole_file(root + "/out/" + c.name + ".html");
        const std::string shown = "<P>" + c.shown + (c.prefix ? "" : "</P>\r\n<P>2</P>");
        EXPECT_NE(out.find(shown), std::string::npos) << out.substr(0, 400);
        if (c.prefix) {
            EXPECT_NE(out.find("#</P>\r\n<P>2</P>"), std::string::npos) << out.substr(0, 400);
        }

        // The render tool writes the same page and ends normally.
        const std::string cmd = std::string(RENDER_PATH) + " " + root + "/" + c.name + ".htm " + root + "/out " +
                                c.name + "-render .html >/dev/null 2>" + root + "/render.err";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << read_whole_file(root + "/render.err");
        const std::string rendered = read_whole_file(root + "/out/" + c.name + "-render.html");
        EXPECT_NE(rendered.find(shown), std::string::npos) << rendered.substr(0, 400);
    }
    EXPECT_EQ(anyval_noted_count(), 0u);
    engine.stop();
    unsetenv("PAGEWELL_RUN_MEMORY_LIMIT");
}

// The run's settings, read at the start of every run; what is not a positive
// whole number keeps the default.
TEST(RunLimits, MemoryLimitIsReadInMebibytes) {
    const struct {
        const char* value;  // null: unset
        std::size_t mib;
    } rows[] = {{nullptr, 1024}, {"64", 64}, {"1", 1}, {"0", 1024}, {"-5", 1024}, {"12x", 1024}, {"", 1024}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        if (r.value)
            setenv("PAGEWELL_RUN_MEMORY_LIMIT", r.value, 1);
        else
            unsetenv("PAGEWELL_RUN_MEMORY_LIMIT");
        EXPECT_EQ(qvdoc_read_run_limits().memory_bytes, r.mib << 20);
    }
    unsetenv("PAGEWELL_RUN_MEMORY_LIMIT");
}

TEST(RunLimits, SettingsTakePositiveNumbersAndOtherwiseTheirDefaults) {
    const struct {
        const char* text;  // null: unset
        double seconds;
    } cases[] = {{nullptr, 600}, {"", 600}, {"30", 30}, {" 2.5 ", 2.5}, {"0", 600}, {"-4", 600},
                 {"12s", 600}, {"inf", 600}, {"nan", 600}, {"1e-3", 0.001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text)
            setenv("PAGEWELL_RUN_TIME_LIMIT", c.text, 1);
        else
            unsetenv("PAGEWELL_RUN_TIME_LIMIT");
        EXPECT_EQ(qvdoc_read_run_limits().time_seconds, c.seconds);
    }
    unsetenv("PAGEWELL_RUN_TIME_LIMIT");
    setenv("PAGEWELL_PAGE_SIZE_LIMIT", "0.5", 1);
    EXPECT_EQ(qvdoc_read_run_limits().page_bytes(), 524288u);
    unsetenv("PAGEWELL_PAGE_SIZE_LIMIT");
    EXPECT_EQ(qvdoc_read_run_limits().page_bytes(), 1073741824u);
}

// A run reads its settings once, when its scope starts: a change meanwhile
// holds from the next run, and scopes nest.
TEST(RunLimits, ARunKeepsTheSettingsItStartedWith) {
    setenv("PAGEWELL_PAGE_SIZE_LIMIT", "2", 1);
    {
        const qvdoc_run_scope outer;
        setenv("PAGEWELL_PAGE_SIZE_LIMIT", "3", 1);
        EXPECT_EQ(qvdoc_current_run_limits().page_mib, 2);
        {
            const qvdoc_run_scope inner;
            EXPECT_EQ(qvdoc_current_run_limits().page_mib, 3);
        }
        EXPECT_EQ(qvdoc_current_run_limits().page_mib, 2);
    }
    EXPECT_EQ(qvdoc_current_run_limits().page_mib, 3);
    unsetenv("PAGEWELL_PAGE_SIZE_LIMIT");
}

// Runs without end: each stops at its limit, fails with the reason in the
// log, leaves no file of its page, and the next task runs. The time limit is
// tiny and the work endless; the healthy page makes far fewer steps than the
// clock is read after, so it never meets the limit however loaded the machine.
TEST_F(RunFactoryTest, RunsPastTheirLimitsFailBesideAHealthyOne) {
    std::string calls;
    for (int i = 0; i < 40; ++i)
        calls += "<!--$QV VAR NAME=f" + std::to_string(i) + " VALUE=@f" + std::to_string(i + 1) + "() + @f" +
                 std::to_string(i + 1) + "()-->\r\n";
    calls += "<!--$QV VAR NAME=f40 VALUE=1-->\r\n";
    const std::string time_reason = "past the run time limit of 0.1 s (PAGEWELL_RUN_TIME_LIMIT)";
    const std::string page_reason = "page larger than the page size limit of 1 MiB (PAGEWELL_PAGE_SIZE_LIMIT)";
    const std::string memory_reason = "past the run memory limit of 64 MiB (PAGEWELL_RUN_MEMORY_LIMIT)";
    struct endless {
        const char* name;
        std::string text;
        const std::string& reason;
    };
    const endless cases[] = {
        {"loop", value_page("var x = 0; while 1 do x = x + 1;"), time_reason},
        {"calls", page_of("<P><!--$QV ELT VALUE=@f0()--></P>", "", calls), time_reason},
        {"repeat", page_of("<P><!--$QV ELT REPEAT=2147483647-->x</P>"), page_reason},
        {"rows", page_of("<TABLE><TR><TD><!--$QV ELT ROWS=2147483647 ATTR.ROWSPAN=2147483647-->a</TD></TR></TABLE>"),
         page_reason},
        {"cols", page_of("<TABLE><TR><TD><!--$QV ELT COLS=2147483647 ROWSPAN=2-->b</TD></TR></TABLE>"), page_reason},
        // The clock runs while the template is read, and inside one long call.
        {"directives", many_directives_template(100000), time_reason},
        {"find", long_find_template(), time_reason},
        // What the template builds counts against the budget.
        {"wizard", wizard_expansion_template(), memory_reason},
    };
    // One limit at a time, so that a slow machine never meets another first.
    for (const std::string* reason : {&time_reason, &page_reason, &memory_reason}) {
        SCOPED_TRACE(*reason);
        const bool timed = reason == &time_reason, sized = reason == &page_reason;
        unsetenv("PAGEWELL_RUN_TIME_LIMIT");
        unsetenv("PAGEWELL_PAGE_SIZE_LIMIT");
        unsetenv("PAGEWELL_RUN_MEMORY_LIMIT");
        if (timed)
            setenv("PAGEWELL_RUN_TIME_LIMIT", "0.1", 1);
        else if (sized)
            setenv("PAGEWELL_PAGE_SIZE_LIMIT", "1", 1);
        else
            setenv("PAGEWELL_RUN_MEMORY_LIMIT", "64", 1);
        setenv("PAGEWELL_REGISTRY",
               (root + (timed ? "/registry-time" : sized ? "/registry-page" : "/registry-memory")).c_str(), 1);
        reg_close_hives();
        std::vector<const endless*> chosen;
        std::vector<std::pair<std::string, std::string>> pages;
        for (const endless& c : cases) {
            if (&c.reason != reason) continue;
            chosen.push_back(&c);
            pages.emplace_back(c.name, c.text);
        }
        pagewell_run_factory factory;
        qvdoc_task_manager engine(&factory);
        const std::vector<rc_ptr<qvdoc_task>> tasks = run_beside_healthy(engine, pages);
        const std::string log = read_daily_logs(root);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const endless& c = *chosen[i];
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(tasks[i]->State & TS_GENERATE_FAILED);
            EXPECT_NE(log.find("Error running task " + root + "/" + c.name + ".htm: " + c.reason), std::string::npos)
                << log;
            for (const auto& e : fs::directory_iterator(root + "/out"))
                EXPECT_NE(e.path().filename().string().rfind(c.name, 0), 0u) << e.path();
        }
        engine.stop();
    }
}
}  // namespace
