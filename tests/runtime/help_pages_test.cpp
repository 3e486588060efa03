// The help's templates give the pages it shows: each template of the help,
// rendered as a task run renders it on the demo plant at the help's moment,
// gives its page as printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/demo_plant.h"
#include "tests/support/files.h"
#include "tests/support/help_statements.h"
#include "tests/tools/render_lib.h"

namespace {

// The project the help's templates name: the demo's while scripts/run-demo runs.
constexpr const char* k_demo_project = "/tmp/pagewell-demo/project/demo.qvp";

// The request for the page of the template at path, written into the
// plant's folder as BASE.html at the help's moment.
render_request help_request(const demo_plant& plant, const std::string& path, const std::string& base) {
    // The run time is the plant's fixed moment and not the clock, so a page that prints times or
    // reads values relative to now can be compared with a text fixed in advance.
    render_request req;
    req.template_path = path;
    req.output_folder = plant.folder();
    req.base_name = base;
    req.extension = ".html";
    req.run_time = demo_plant::moment;
    return req;
}

// Rendered pages carry CR LF line ends, as the IMG check further down shows, so the carriage
// returns are taken out before a page is compared with the help's block.
std::string without_cr(std::string s) {
    std::erase(s, '\r');
    return s;
}

// Template and page blocks are paired by id: NAME-template belongs to NAME-page. A failed ASSERT
// ends the whole test, so templates after the first broken one are not tried; SCOPED_TRACE puts
// the id of the current one into the failure text.
TEST(HelpPages, EveryTemplateGivesThePageShown) {
    demo_plant plant;
    int pairs = 0;
    for (const char* page : {"qv50help-templates.html"}) {
        const std::vector<help_block> templates = help_blocks(page, "template");
        const std::vector<help_block> pages = help_blocks(page, "page");
        for (const help_block& t : templates) {
            SCOPED_TRACE(t.id);
            // An id "x-template" gives "x". For an id without "-template" rfind gives npos and
            // substr keeps the whole id, so the lookup then asks for that id with "-page" added.
            const std::string name = t.id.substr(0, t.id.rfind("-template"));
            const help_block* shown = nullptr;
            // The loop does not stop at a match, so of two page blocks with the same id the later
            // one is used.
            for (const help_block& p : pages)
                if (p.id == name + "-page") shown = &p;
            ASSERT_NE(shown, nullptr) << "a template without its page";
            std::string text = t.text;
            // Only the first mention of the demo project is exchanged for the plant's own project
            // file; a template that names no project is rendered as it stands.
            if (std::size_t at = text.find(k_demo_project); at != std::string::npos)
                text.replace(at, std::string(k_demo_project).size(), plant.project());
            // The template is written as .htm and rendered to .html in the same folder, so the
            // output does not overwrite its source.
            ASSERT_TRUE(write_whole_file(plant.folder() + "/" + name + ".htm", text));
            render_result r = render_template(help_request(plant, plant.folder() + "/" + name + ".htm", name));
            ASSERT_EQ(r.status, render_written) << r.failure;
            // The streamed text is evaluated only when the check fails, that is when there is a
            // message, so front() is not called on an empty list.
            EXPECT_TRUE(r.messages.empty()) << r.messages.front();
            EXPECT_EQ(without_cr(read_whole_file(plant.folder() + "/" + name + ".html")), shown->text);
            ++pairs;
        }
    }
    // Without a lower bound the test would pass with nothing compared if the help's blocks were
    // not found.
    EXPECT_GE(pairs, 3);
}

// Renders text as FOLDER/page.htm at the help's moment; the page's paragraphs.
std::vector<std::string> paragraphs_of(const demo_plant& plant, const std::string& text, render_result* out = nullptr) {
    // This is an EXPECT because ASSERT needs a function that returns void. When the render fails,
    // its failure text comes back as the single paragraph, so the caller's comparison fails and
    // prints the reason. Each call overwrites page.htm and OUT.html, so a test that reads OUT.html
    // afterwards sees the last render.
    EXPECT_TRUE(write_whole_file(plant.folder() + "/page.htm", text));
    render_result r = render_template(help_request(plant, plant.folder() + "/page.htm", "OUT"));
    if (out) *out = r;
    return r.status == render_written ? page_paragraphs(read_whole_file(plant.folder() + "/OUT.html"))
                                      : std::vector<std::string>{r.failure};
}

std::string page(const std::string& head, const std::string& body) {
    return "<html><head>" + head + "</head><body>\n" + body + "\n</body></html>\n";
}

// What the templates page says of ELT, white space and parameters, beside
// the pages the old examples gave.
TEST(HelpPages, WhatTheTemplatesPageSaysOfElementsWhiteSpaceAndParametersHolds) {
    demo_plant plant;
    // This head names the plant's project and binds temp to a channel reference, so the bodies
    // below can write @temp.
    const std::string doc = "<!--$QV DOC PRJ='" + plant.project() + "'--><!--$QV VAR NAME=temp VALUE=CHAN('TEMP', 0, 'Plant')-->";
    // The statement quoted from the help and the renders after it belong together: when the
    // wording or the behaviour changes, both have to be brought in line.
    expect_help_says("elt-rule",
                     "An ELT directive gives its properties to the element it stands in: the element whose content it is "
                     "(for an empty element such as IMG or BR, the one it directly follows). Each element takes the first "
                     "ELT among its own children, so give every value an element of its own, as the B and the SPAN above");
    render_result r;
    EXPECT_EQ(paragraphs_of(plant,
                            page(doc, "<p>Temperature: <b><!--$QV ELT VALUE=FORMAT('%.1f', GETVAL(@temp)) -->0.0</b>\n"
                                      "<!--$QV ELT VALUE=CHUNIT(@temp) -->unit</p>"),
                            &r),
              (std::vector<std::string>{"deg C"}));
    ASSERT_EQ(r.messages.size(), 1u);
    // Only the first 35 characters are compared, which leaves the rest of the message free to
    // change.
    EXPECT_EQ(r.messages[0].substr(0, 35), "line 2: comment not read as a direc");
    // IMG has no content, so the ELT after it applies to the IMG even across an empty line,
    // because white space between tags is dropped first.
    EXPECT_EQ(paragraphs_of(plant, page(doc, "<p><img src=a.png>\n\n<!--$QV ELT ATTR.ALT=CHUNIT(@temp)--></p>")),
              (std::vector<std::string>{"<IMG SRC=a.png ALT=\"deg C\">\r\n"}));

    expect_help_says("white-space",
                     "White space between two tags is dropped, also in a page without directives: \"one <b>two</b> "
                     "<i>three</i> four\" reads \"one twothree four\". Write the blank where the parser keeps it: inside an "
                     "element next to its text (\"<b>two </b>\"), or as &#32; (a blank) or &nbsp; (a blank that does not "
                     "break) between the tags");
    // The head is empty to show that the rule also holds without directives. The blank inside the
    // B survives because it touches text, and the &nbsp; survives because it is text itself.
    EXPECT_EQ(paragraphs_of(plant, page("", "<p>one <b>two </b><i>three</i> four</p><p>one <b>two</b>&nbsp;<i>three</i></p>")),
              (std::vector<std::string>{"one <B>two </B><I>three</I> four", "one <B>two</B>&nbsp;<I>three</I>"}));

    expect_help_says("wparm-rule",
                     "A parameter's NAME is a quoted text (NAME='CHANNEL'; NAME=CHANNEL makes no parameter). Every {$NAME} "
                     "in the VAR and ELT directives is replaced by the parameter's VALUE as it is written, quotes included, "
                     "before they are read: VALUE='TEMP' puts 'TEMP' in place of {$CHANNEL}, VALUE=60 puts 60");
    const std::string wiz = doc + "<!--$QV WIZ NAME='w'-->";
    // Replacement works on the raw text. VALUE='TEMP' inside '{$CHANNEL}' yields ''TEMP'' with
    // doubled quotes, which does not compile, while the unquoted TEMP fits there. VALUE=60 turns
    // {$LIMIT} + 1 into 60 + 1, shown as 61.
    const struct {
        std::string wparm, value;
        const char* shown;
    } cases[] = {
        {"<!--$QV WPARM NAME='CHANNEL' VALUE='TEMP'-->", "NAME(CHAN({$CHANNEL}, 0, 0))", "TEMP"},
        {"<!--$QV WPARM NAME='CHANNEL' VALUE=TEMP-->", "NAME(CHAN('{$CHANNEL}', 0, 0))", "TEMP"},
        {"<!--$QV WPARM NAME='CHANNEL' VALUE='TEMP'-->", "NAME(CHAN('{$CHANNEL}', 0, 0))", "#BADFN:VALUE#"},
        {"<!--$QV WPARM NAME=CHANNEL VALUE='TEMP'-->", "NAME(CHAN({$CHANNEL}, 0, 0))", "#BADFN:VALUE#"},
        {"<!--$QV WPARM NAME='LIMIT' VALUE=60-->", "{$LIMIT} + 1", "61"},
        // Without the WIZ no WPARM is read.
        {"", "'{$LIMIT}'", "{$LIMIT}"},
    };
    // A case with an empty wparm gets the plain head without the WIZ, so {$LIMIT} stays in the
    // text as written.
    for (const auto& c : cases)
        EXPECT_EQ(paragraphs_of(plant, page((c.wparm.empty() ? doc : wiz + c.wparm), "<p><!--$QV ELT VALUE=" + c.value + "--></p>")),
                  (std::vector<std::string>{c.shown}))
            << c.wparm << " " << c.value;
}

// What the templates page says of the cells of a row and of ATTR.'s names.
TEST(HelpPages, EveryCellIsWrittenInEveryRowAndAttributeNamesCompareExactly) {
    demo_plant plant;
    expect_help_says("rows-cells",
                     "Every cell is written in every row (a cell with a ROWSPAN once for that many rows), a cell with a "
                     "smaller ROWS too, its VALUE computed with that row's ROW(): give the cells of a row the same ROWS");
    // The table stands outside any P, so the paragraph list holds just "end"; that comparison
    // shows that the page was rendered, and the rows are looked up in the file itself. The row has
    // two cells, with ROWS 3 and 1, and the larger one decides: three rows, each with both cells.
    EXPECT_EQ(paragraphs_of(plant, page("", "<table><tr><td><!--$QV ELT ROWS=3 VALUE=ROW()--></td>"
                                            "<td><!--$QV ELT ROWS=1 VALUE='one ' + ROW()--></td></tr></table><p>end</p>")),
              (std::vector<std::string>{"end"}));
    const std::string cells = read_whole_file(plant.folder() + "/OUT.html");
    for (const char* row : {"<TR><TD>0</TD><TD>one 0</TD></TR>", "<TR><TD>1</TD><TD>one 1</TD></TR>",
                            "<TR><TD>2</TD><TD>one 2</TD></TR>"})
        EXPECT_NE(cells.find(row), std::string::npos) << row << "\n" << cells;

    expect_help_says("attr-names",
                     "Names are compared exactly, and the template's own attributes are kept in capitals: ATTR.HREF replaces "
                     "the HREF that the template's tag has, ATTR.href adds a second attribute beside it");
    // Adding 1 between two texts joins it as text, which gives day1.htm. The lower-case name does
    // not match the template's HREF, so the second link ends up with both attributes.
    EXPECT_EQ(paragraphs_of(plant, page("", "<p><a href=\"x.htm\"><!--$QV ELT ATTR.HREF='day' + 1 + '.htm'-->day</a></p>"
                                            "<p><a href=\"x.htm\"><!--$QV ELT ATTR.href='day' + 1 + '.htm'-->day</a></p>")),
              (std::vector<std::string>{"<A HREF=day1.htm>day</A>", "<A HREF=x.htm href=day1.htm>day</A>"}));
}

// The language page's examples go into a directive as it says.
TEST(HelpPages, AValueWithANameAndAnEqualsSignIsWrittenAsABlock) {
    demo_plant plant;
    expect_help_says("block-form",
                     "In a template's directive, a value that holds a name or a quoted text followed by \"=\" (an assignment, "
                     "a var with its value, a comparison with ==) is written in the block form %{ ... }%, as VALUE=%{ var s "
                     "= 'abc'; s[1]; }%: without it the value ends before that name");
    // The values in order: an assignment without the block form fails; in the block form s[1]
    // gives 98, the code of 'b', as indexes start at 0; a comparison after a quoted text fails
    // without the block and gives 1 with it; 1 == 1 needs no block, since a number is neither a
    // name nor a quoted text.
    EXPECT_EQ(paragraphs_of(plant, page("", "<p><!--$QV ELT VALUE=var s = 'abc'; s[1];--></p>"
                                            "<p><!--$QV ELT VALUE=%{ var s = 'abc'; s[1]; }%--></p>"
                                            "<p><!--$QV ELT VALUE='a' == 'a'--></p><p><!--$QV ELT VALUE=%{ 'a' == 'a' }%--></p>"
                                            "<p><!--$QV ELT VALUE=1 == 1--></p>")),
              (std::vector<std::string>{"#BADFN:VALUE#", "98", "#BADFN:VALUE#", "1", "1"}));
    expect_help_says("string-controls",
                     "a tab or a line break typed into a text as it stands is refused: the text does not compile");
    EXPECT_EQ(paragraphs_of(plant, page("", "<p><!--$QV ELT VALUE='a\tb'--></p><p><!--$QV ELT VALUE=%{ 'a\nb' }%--></p>"
                                            "<p><!--$QV ELT VALUE=SIZE('a\\tb')--></p>")),
              (std::vector<std::string>{"#BADFN:VALUE#", "#BADFN:VALUE#", "3"}));
}

// How deep template variables may run one inside another.
TEST(HelpPages, SixtyThreeVariablesRunOneInsideAnother) {
    demo_plant plant;
    expect_help_says("error-recurs",
                     "a template variable calls itself, directly or through others; more than 63 template variables run one "
                     "inside another; or calls and expressions nest deeper than the stack allows (name is the variable where "
                     "it stopped)");
    // Each variable adds 1 to the next and the last one is 0, so f0 evaluates to n - 1 with n
    // variables open at the deepest point.
    auto chain = [](int n) {
        std::string vars;
        for (int i = 0; i < n - 1; ++i)
            vars += "<!--$QV VAR NAME=f" + std::to_string(i) + " VALUE=@f" + std::to_string(i + 1) + " + 1-->";
        return page(vars + "<!--$QV VAR NAME=f" + std::to_string(n - 1) + " VALUE=0-->", "<p><!--$QV ELT VALUE=@f0--></p>");
    };
    EXPECT_EQ(paragraphs_of(plant, chain(63)), (std::vector<std::string>{"62"}));
    // With 64 variables the last one, f63, would be the 64th inside another, and the error names
    // it.
    EXPECT_EQ(paragraphs_of(plant, chain(64)), (std::vector<std::string>{"#RECURS:f63#"}));
    // The cycle is noticed when a is entered again. The depth limit alone would have stopped at
    // the 64th entry, which is b, as a takes the odd ones.
    EXPECT_EQ(paragraphs_of(plant, page("<!--$QV VAR NAME=a VALUE=@b--><!--$QV VAR NAME=b VALUE=@a-->",
                                        "<p><!--$QV ELT VALUE=@a--></p>")),
              (std::vector<std::string>{"#RECURS:a#"}));
}

// A relative PRJ is read from the working folder, not from the template's.
TEST(HelpPages, ARelativeProjectIsReadFromTheWorkingFolder) {
    demo_plant plant;
    expect_help_says("relative-prj",
                     "A relative path is read from the working folder of the server (or of render), not from the "
                     "template's folder");
    EXPECT_TRUE(readme_says("A relative `PRJ` in a template's DOC is read from the working folder of the server or of "
                            "render, not from the template's folder."));
    namespace fs = std::filesystem;
    fs::create_directory(plant.folder() + "/templates");
    const std::string text = page("<!--$QV DOC PRJ='demo.qvp'-->", "<p><!--$QV ELT VALUE=NAME(CHAN('TEMP', 0, 0))--></p>");
    ASSERT_TRUE(write_whole_file(plant.folder() + "/templates/page.htm", text));
    // The working folder belongs to the whole process, so it is put back before the results are
    // checked; other tests would otherwise run in the plant's folder.
    const fs::path before = fs::current_path();
    // Both renders use the same request, which leaves the working folder as the one difference
    // between them.
    const render_request req = help_request(plant, plant.folder() + "/templates/page.htm", "OUT");
    fs::current_path(plant.folder());
    render_result from_project_folder = render_template(req);
    fs::current_path(plant.folder() + "/templates");
    render_result from_template_folder = render_template(req);
    fs::current_path(before);
    EXPECT_EQ(from_project_folder.status, render_written);
    EXPECT_TRUE(from_template_folder.project_failed);
}

}  // namespace
