// Whole templates through the render path: a template file in, the page's bytes out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/help_statements.h"
#include "tests/tools/render_lib.h"
#include "tests/support/files.h"
#include "tests/support/limit_templates.h"
#include "tests/support/temp_folder.h"

namespace {
namespace fs = std::filesystem;

// The fallback is a relative path, so without PAGEWELL_TEST_DATA the templates are found only when
// the tests start in the folder that holds tests/data. The trailing slash lets callers append a
// bare file name.
std::string data_dir() {
    const char* d = std::getenv("PAGEWELL_TEST_DATA");
    return std::string(d ? d : "tests/data") + "/template/pages/";
}

class Pages : public ::testing::Test {
protected:
    // Base name and extension are fixed, so two renders into one folder write the same
    // REP_002A.html, and the run time is fixed so that a page does not depend on the day it is
    // made. The folder is passed on without being created here, which the missing-folder test
    // relies on.
    render_result render(const std::string& name, const std::string& folder) {
        render_request req;
        req.template_path = data_dir() + name + ".html";
        req.output_folder = folder;
        req.base_name = "REP_002A";
        req.extension = ".html";
        req.run_time = 1000;
        return render_template(req);
    }
    // The exit code of the render tool run with args, its output sent as redirections says.
    static int run_tool(const std::string& args, const std::string& redirections, const std::string& settings = "") {
        // settings stands directly before the tool's path, so a non-empty one must end in a space:
        // "X=1 " makes the shell set X for this command. The shell reads the whole line, so it
        // also strips quotes in args and acts on the redirections.
        const int rc = std::system((settings + RENDER_TOOL + " " + args + " " + redirections).c_str());
        // Exit codes lie between 0 and 255, so -1 keeps a command that did not exit normally from
        // passing for one that returned an expected code.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    temp_folder dir_;
    // Members are initialised in the order of their declaration, so out_ must stay below dir_,
    // whose path it reads.
    const std::string out_ = dir_.path();
};

// The crlf template is held against lf's page: the kind of line end in a template must make no
// difference to the output.
TEST_F(Pages, WrittenExactly) {
    // Template name, and the expected page when it is not the template's own.
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"calls", "calls"},           {"wizard", "wizard"},
        {"wizard_bad", "wizard_bad"}, {"refresh_text", "refresh_text"},
        {"refresh_huge", "refresh_huge"}, {"refresh_number", "refresh_number"},
        {"refresh_zero", "refresh_zero"}, {"lf", "lf"},
        {"crlf", "lf"},               {"repeat", "repeat"},
        {"table", "table"},           {"lists", "lists"},
        {"styles", "styles"},         {"grid", "grid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        render_result r = render(c.name, out_);
        // The cases share a folder and a page name, so after a failed render the page of the case
        // before would still lie there. The assertion ends the test before that stale page is
        // compared.
        ASSERT_EQ(r.status, render_written);
        // The result gives the page's name without its folder.
        EXPECT_EQ(r.page, "REP_002A.html");
        EXPECT_TRUE(r.produced_files.empty());
        EXPECT_EQ(read_whole_file(out_ + "/REP_002A.html"), read_whole_file(data_dir() + c.expected + ".expected"));
    }
}

TEST_F(Pages, ParseFailureWritesNoPage) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"not_html", "the template could not be parsed"},
        {"p_first", "the template could not be parsed"},
        {"no_such_template", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        render_result r = render(c.name, out_);
        EXPECT_EQ(r.status, render_processing_failed);
        // The failure text is the template's path, a colon and the reason. A template that does
        // not exist gives the system's own error text and has the same status as one that cannot
        // be parsed.
        EXPECT_EQ(r.failure, data_dir() + c.name + ".html: " + c.reason);
        // The fixture's folder starts without a page and no case here may write one, so a page
        // found now comes from a failed render.
        EXPECT_FALSE(fs::exists(out_ + "/REP_002A.html"));
    }
}

TEST_F(Pages, MissingOutputFolderFailsTheWrite) {
    render_result r = render("lf", out_ + "/missing");
    EXPECT_EQ(r.status, render_writing_failed);
    // The template itself is good, so the failure lies in the write, and its text names the folder
    // and not the page.
    EXPECT_EQ(r.failure, out_ + "/missing: No such file or directory");
}

TEST_F(Pages, ExistingPageIsTruncated) {
    {
        // The inner block closes the stream, so the 100000 bytes are on disk before the render
        // begins. If the page were written over them without truncation, a tail of x would follow
        // a shorter page and the comparison would fail.
        std::ofstream old(out_ + "/REP_002A.html", std::ios::binary);
        old << std::string(100000, 'x');
    }
    ASSERT_EQ(render("refresh_number", out_).status, render_written);
    EXPECT_EQ(read_whole_file(out_ + "/REP_002A.html"), read_whole_file(data_dir() + "refresh_number.expected"));
}

TEST_F(Pages, RenderToolPrintsThePageAndExitCodes) {
    const std::string log = out_ + "/log.txt";
    // The log is opened with ">", so it holds the output of the latest run alone.
    auto run = [&](const std::string& args) { return run_tool(args, "> " + log); };
    // The arguments are the options, then template, output folder, base name and extension. The
    // tool joins the last two into page.htm and prints that name.
    EXPECT_EQ(run("--time 5 " + data_dir() + "lf.html " + out_ + " page .htm"), 0);
    EXPECT_EQ(read_whole_file(log), "page.htm\n");
    EXPECT_EQ(read_whole_file(out_ + "/page.htm"), read_whole_file(data_dir() + "lf.expected"));
    // A byte-order mark in front changes nothing.
    const std::string bom = out_ + "/bom.html";
    // The mark goes before the CRLF template, so one run covers both the mark and the line ends.
    ASSERT_TRUE(write_whole_file(bom, "\xEF\xBB\xBF" + read_whole_file(data_dir() + "crlf.html")));
    EXPECT_EQ(run("--time 5 " + bom + " " + out_ + " page .htm"), 0);
    EXPECT_EQ(read_whole_file(out_ + "/page.htm"), read_whole_file(data_dir() + "lf.expected"));
    // 1 stands for a template that could not be processed, 2 in the next check for a page that
    // could not be written.
    EXPECT_EQ(run(data_dir() + "not_html.html " + out_ + " page .htm"), 1);
    EXPECT_EQ(run(data_dir() + "lf.html " + out_ + "/missing page .htm"), 2);
    // --time is a run's time in decimal seconds: read as written, or refused.
    expect_help_says("render-time", "in seconds since 1970-01-01 00:00 UTC written in decimal digits, from 0 to 2147483647 "
                                    "(another text is refused, with exit code 3)");
    const std::string clock = out_ + "/clock.html";
    // The template prints the run time back as a whole number, so the page shows how the tool read
    // the option.
    ASSERT_TRUE(write_whole_file(clock, "<HTML><BODY><P><!--$QV ELT VALUE=INT(TIME())--></P></BODY></HTML>"));
    // "010" must be read as decimal 10, not as octal 8. 2147483647 is the upper end of the
    // accepted range.
    for (const char* t : {"010", "2147483647"}) {
        EXPECT_EQ(run(std::string("--time ") + t + " " + clock + " " + out_ + " clock .htm"), 0) << t;
        EXPECT_NE(read_whole_file(out_ + "/clock.htm").find(std::string("<P>") + (t[0] == '0' ? "10" : t) + "</P>"),
                  std::string::npos)
            << t << ": " << read_whole_file(out_ + "/clock.htm");
    }
    // 2147483648 is one past the range, "0x10" and "1e9" are numbers but not plain digits, and ''
    // reaches the tool as an empty argument once the shell has removed the quotes.
    for (const char* t : {"99999999999", "2147483648", "-5", "0x10", "1e9", "''"})
        EXPECT_EQ(run(std::string("--time ") + t + " " + clock + " " + out_ + " refused .htm"), 3) << t;
    // The refused runs share one base name, so this single check covers them together.
    EXPECT_FALSE(fs::exists(out_ + "/refused.htm"));

    // --time moves TIME() alone: the demo plant's archive begins before its first use.
    expect_help_says("render-clock",
                     "The node keeps its own clock: the demo plant's archive and events begin an hour before its first use, "
                     "so a --time before then reads an empty archive (READVAL gives 0, statistics a count of 0), and the "
                     "examples of the help, read at 2026-03-01 12:00 UTC, give other results");
    fs::create_directories(out_ + "/plant/Plant");
    fs::copy_file(PAGEWELL_SOURCE_DIR "/monitor/demo/demo.qvp", out_ + "/plant/demo.qvp");
    fs::copy_file(PAGEWELL_SOURCE_DIR "/monitor/demo/Plant/node.txt", out_ + "/plant/Plant/node.txt");
    const std::string early = out_ + "/early.html";
    // The first two values count back from TIME() and find nothing at --time 172800, which is two
    // days after the epoch: the statistic covers 172200 to 172800. The third asks for the last 600
    // seconds by the real clock, written in as numbers, and its "> 0" gives 1. So the archive does
    // hold values, and the two zeros come from the early time.
    ASSERT_TRUE(write_whole_file(early, "<HTML><HEAD><!--$QV DOC PRJ='" + out_ + "/plant/demo.qvp'--></HEAD><BODY>"
                                        "<P><!--$QV ELT VALUE=READVAL(CHAN('TEMP', 0, 0), TIME() - 150)--></P>"
                                        "<P><!--$QV ELT VALUE=RNSTAT(CHAN('TEMP', 0, 0), TIME() - 600, TIME())--></P>"
                                        "<P><!--$QV ELT VALUE=RNSTAT(CHAN('TEMP', 0, 0), " +
                                        std::to_string(std::time(nullptr) - 600) + ", " + std::to_string(std::time(nullptr)) +
                                        ") > 0--></P></BODY></HTML>"));
    // The setting points the tool at the copied node folder; the space at its end separates it
    // from the tool's path.
    EXPECT_EQ(run_tool("--time 172800 " + early + " " + out_ + " early .htm",
                       "> /dev/null 2>&1", "PAGEWELL_KNV_NODE=" + out_ + "/plant/Plant "),
              0);
    EXPECT_NE(read_whole_file(out_ + "/early.htm").find("<P>0</P><P>0</P><P>1</P>"), std::string::npos)
        << read_whole_file(out_ + "/early.htm");
}

// Pages without end: the tool stops each at its limit, says which, leaves no
// page and exits as for a failed write.
TEST_F(Pages, RenderToolStopsRunsAtTheirLimits) {
    // A std::string, because c.limit is a plain pointer and could not be joined to a literal with
    // "+" in the command below.
    const std::string tool = RENDER_TOOL;
    std::string calls;
    // Each variable calls the next one twice, so the calls double at each step: f0 makes 2 of f1,
    // those make 4 of f2, and f40 would be reached 2^40 times, over a million million. Few
    // directives thus make a run that cannot end within its limit.
    for (int i = 0; i < 40; ++i)
        calls += "<!--$QV VAR NAME=f" + std::to_string(i) + " VALUE=@f" + std::to_string(i + 1) + "() + @f" +
                 std::to_string(i + 1) + "()-->";
    // One limit for each, so that a slow machine never meets another first.
    const char* timed = "PAGEWELL_RUN_TIME_LIMIT=0.1 ";
    const char* sized = "PAGEWELL_PAGE_SIZE_LIMIT=1 ";
    const char* budget = "PAGEWELL_RUN_MEMORY_LIMIT=64 ";
    auto page = [](const std::string& head, const std::string& body) {
        return "<HTML><HEAD>" + head + "</HEAD><BODY>" + body + "</BODY></HTML>";
    };
    // limit is the environment setting put before the tool, reason a part of what the tool must
    // print on stderr.
    const struct {
        const char* name;
        std::string page;
        const char* limit;
        const char* reason;
    } cases[] = {
        {"loop", page("", "<P><!--$QV ELT VALUE=%{var x = 0; while 1 do x = x + 1;}%--></P>"), timed,
         "past the run time limit of 0.1 s"},
        {"calls", page(calls + "<!--$QV VAR NAME=f40 VALUE=1-->", "<P><!--$QV ELT VALUE=@f0()--></P>"), timed,
         "past the run time limit of 0.1 s"},
        {"repeat", page("", "<P><!--$QV ELT REPEAT=2147483647-->x</P>"), sized,
         "page larger than the page size limit of 1 MiB"},
        // Reading the template is part of the run; so is each long call.
        {"directives", many_directives_template(100000), timed, "past the run time limit of 0.1 s"},
        {"find", long_find_template(), timed, "past the run time limit of 0.1 s"},
        {"wizard", wizard_expansion_template(), budget, "past the run memory limit of 64 MiB (PAGEWELL_RUN_MEMORY_LIMIT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = out_ + "/" + c.name + ".html";
        ASSERT_TRUE(write_whole_file(path, c.page));
        // A folder for each case lets the emptiness check below prove that the stopped run left
        // neither a page nor a partial file.
        fs::create_directories(out_ + "/" + c.name);
        const std::string err = out_ + "/" + c.name + ".err";
        int rc = std::system((c.limit + tool + " " + path + " " + out_ +
                              "/" + c.name + " page .htm 2> " + err)
                                 .c_str());
        // A run stopped by its limit must still exit in order; a tool ended by a signal fails
        // here.
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 2);
        EXPECT_NE(read_whole_file(err).find(c.reason), std::string::npos) << read_whole_file(err);
        EXPECT_TRUE(fs::is_empty(out_ + "/" + c.name));
    }
}
}  // namespace

// The tool fails where a task run fails, and says on stderr what the daily
// log would get of the run; without --time the page is made at the time now.
TEST_F(Pages, RenderToolFailsAsARunDoesAndSaysWhatTheLogWould) {
    const std::string err = out_ + "/err.txt";
    // stdout is dropped and err is rewritten by each run, so the comparisons below see the
    // messages of one run alone.
    auto run = [&](const std::string& args) { return run_tool(args, "> /dev/null 2> " + err); };
    const std::string typo = out_ + "/typo.html";
    // The third row of the template is sound and the fourth has a text without its closing quote.
    // One bad value does not fail the run: the page is written with exit code 0 and the fault is
    // reported on stderr.
    ASSERT_TRUE(write_whole_file(typo, "<HTML>\n<BODY>\n<P><!--$QV ELT VALUE=INT(TIME())--></P>\n"
                                       "<P><!--$QV ELT VALUE='abc--></P>\n</BODY>\n</HTML>\n"));
    // Without --time the page shows the current time, which cannot be known in advance. Reading
    // the clock on both sides of the run gives the bounds that the shown second must lie in, ends
    // included.
    const std::int64_t before = std::time(nullptr);
    EXPECT_EQ(run(typo + " " + out_ + " page .htm"), 0);
    const std::int64_t after = std::time(nullptr);
    EXPECT_EQ(read_whole_file(err), "Template " + typo + ": line 4: compile error (VALUE): a text without its closing "
                                                         "quote at \"'abc\": 'abc\n");
    const std::string page = read_whole_file(out_ + "/page.htm");
    // The first paragraph holds the time; the 3 steps over "<P>", and atoll stops at the "<" of
    // the closing tag.
    const std::size_t at = page.find("<P>") + 3;
    const std::int64_t shown = std::atoll(page.c_str() + at);
    EXPECT_TRUE(shown >= before && shown <= after) << page;

    // A project that cannot be read: no page, as a task run writes none.
    const std::string lost = out_ + "/lost.html";
    ASSERT_TRUE(write_whole_file(lost, "<HTML>\n<HEAD>\n<!--$QV DOC PRJ='" + out_ + "/missing.qvp'-->\n</HEAD>\n<BODY>\n"
                                       "<P><!--$QV ELT VALUE=NAME(1)--></P>\n</BODY>\n</HTML>\n"));
    EXPECT_TRUE(readme_says("it exits 1 and writes no page when the template or its project cannot be read"));
    EXPECT_EQ(run(lost + " " + out_ + " lost .htm"), 1);
    EXPECT_FALSE(fs::exists(out_ + "/lost.htm"));
    // stderr is compared whole, so both parts and their order are fixed: first the tool's line
    // that no page was written, then the reason with the project's path.
    EXPECT_EQ(read_whole_file(err), "render: " + lost + ": no page written: its project could not be read\n"
                                    "Error reading QUORVEL project file: " + out_ + "/missing.qvp: No such file or directory\n");
}
