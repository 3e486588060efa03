// The processor's own interface: binding order, shared results, output names,
// loop levels and the write's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "template/htdoc_processor.h"
#include "template/html_dyn_elt.h"
#include "tests/support/files.h"
#include "tests/support/help_statements.h"
#include "tests/support/temp_folder.h"

namespace {
namespace fs = std::filesystem;

// A runtime-library stand-in: COUNT() answers how often it ran; ABS shadows the
// general table's ABS, since this library is asked first.
class counting_library final : public evl_xfn_library {
public:
    // The address of this library goes into the binding as its context, which is how the static
    // functions below reach the counters. Returning false passes the name on: MIN is found in the
    // general table that way.
    bool lookup(const char* name, std::int32_t, evl_xfn_binding& out) override {
        out = {};
        if (std::strcmp(name, "COUNT") == 0) out = {&count_ops, this};
        else if (std::strcmp(name, "ABS") == 0) out = {&abs_ops, this};
        else return false;
        // Counts the names found here, not the questions asked.
        ++lookups;
        return true;
    }
    int calls = 0;
    int lookups = 0;
    int released = 0;

private:
    // The context is a library that the test owns, so releasing a binding counts it and frees
    // nothing.
    static void release(void* ctx) { ++static_cast<counting_library*>(ctx)->released; }
    // Accepts any number it is handed, so no call to COUNT or ABS is turned down here.
    static bool valid(void*, std::int32_t) { return true; }
    static bool count(void* ctx, evl_call_frame* f) {
        // The count goes up before it is returned, so the first run answers 1 and a second would
        // answer 2, which makes a repeated computation visible in the page.
        f->result = anyval_make_int(++static_cast<counting_library*>(ctx)->calls);
        return true;
    }
    static bool abs(void*, evl_call_frame* f) {
        // A text where the general ABS(-1) would give a number, so the page shows which of the two
        // ran.
        f->result = anyval_make_string("own ABS");
        return true;
    }
    // The initialisers go by position: release, validity check, then the function itself.
    static constexpr evl_xfn_ops count_ops = {release, valid, count};
    static constexpr evl_xfn_ops abs_ops = {release, valid, abs};
};

// Prints the document directly, without write_output_document, so no folder or generation context
// is needed.
std::string page_of(htdoc_processor& p) {
    std::ostringstream s;
    p.document->print(s, PRINT_NORMALIZED);
    return s.str();
}

// May be called again on the same processor; the later template then replaces what the earlier one
// left, as the project path test checks.
bool process(htdoc_processor& p, const std::string& text) {
    std::istringstream in(text);
    return p.process_template(in);
}

TEST(Processor, RuntimeSlotFirstAndVariablesComputedOncePerPage) {
    htdoc_processor p;
    counting_library lib;
    // The library must be in place before the template is processed, because function names are
    // bound during processing: the bindings are counted below before anything is printed.
    p.library = &lib;
    ASSERT_TRUE(process(p,
                        "<HTML><HEAD><!--$QV VAR NAME=total VALUE=COUNT()--></HEAD><BODY>"
                        "<P><!--$QV ELT VALUE=@total--></P><P><!--$QV ELT VALUE=@total + 0--></P>"
                        "<P><!--$QV ELT VALUE=ABS(-1)--></P><P><!--$QV ELT VALUE=MIN(1,2)--></P></BODY></HTML>"));
    EXPECT_EQ(p.variables.size(), 1u);
    EXPECT_EQ(p.dynamic_elements.size(), 4u);
    EXPECT_EQ(p.bindings.size(), 3u);  // COUNT, ABS and the general MIN; "@" calls are not listed
    // Both uses of total show 1. Had COUNT run again for the second paragraph, that would read 2.
    // The last 1 is MIN(1,2) from the general table.
    EXPECT_EQ(page_of(p), "<HTML><HEAD></HEAD><BODY><P>1</P><P>1</P><P>own ABS</P><P>1</P></BODY></HTML>");
    EXPECT_EQ(lib.calls, 1);
    p.reset();
    // Two of the three bindings came from lib, COUNT and ABS, and those are released to it. Since
    // release writes into lib, bindings must be dropped while lib still exists.
    EXPECT_EQ(lib.released, 2);
    EXPECT_TRUE(p.bindings.empty());
    EXPECT_FALSE(p.document);
}

TEST(Processor, ProjectPathIsRecorded) {
    htdoc_processor p;
    // Backslashes are halved twice: four in this C++ literal are two in the template, and the
    // template's quoted text turns those into one.
    ASSERT_TRUE(process(p, "<HTML><HEAD><!--$QV DOC PRJ='C:\\\\plant\\\\a.prj'--></HEAD><BODY></BODY></HTML>"));
    EXPECT_EQ(p.project_path, "C:\\plant\\a.prj");
    // A PRJ that is no text gives an empty path, and the path of the template before must not
    // survive on the reused processor.
    ASSERT_TRUE(process(p, "<HTML><HEAD><!--$QV DOC PRJ=5--></HEAD><BODY></BODY></HTML>"));
    EXPECT_EQ(p.project_path, "");
}

TEST(Processor, DirectivesOutsideHeadAreNotRead) {
    htdoc_processor p;
    // With a HEAD tag, a VAR before it stays; without one, the leading comments
    // belong to the HEAD the normalizer makes.
    ASSERT_TRUE(process(p, "<HTML><!--$QV VAR NAME=a VALUE=1--><HEAD></HEAD><BODY></BODY></HTML>"));
    EXPECT_TRUE(p.variables.empty());
    ASSERT_TRUE(process(p, "<HTML><!--$QV VAR NAME=a VALUE=1--><P>x</P></HTML>"));
    EXPECT_EQ(p.variables.size(), 1u);
}

// A number above 0 is joined to the base with "_"; 0 and below add none. An empty or null base
// leaves the number by itself, or "0" when there is none, so a name is not left empty. A null
// extension counts as an empty one.
TEST(Processor, OutputNames) {
    const struct {
        const char* base;
        int n;
        const char* ext;
        const char* name;
    } cases[] = {
        {"REP_002A", 0, ".html", "REP_002A.html"}, {"REP_002A", 2, ".png", "REP_002A_2.png"},
        {"", 0, ".html", "0.html"},                {nullptr, 2, ".png", "2.png"},
        {"a", -1, nullptr, "a"},                   {"", -3, "", "0"},
    };
    for (const auto& c : cases) {
        // Starting from a filled string shows that the name replaces what was there and is not
        // appended to it.
        std::string out = "stale";
        make_output_name(c.base, c.n, c.ext, out);
        EXPECT_EQ(out, c.name);
    }
}

TEST(Processor, ExtraFilesNumberedPerPage) {
    temp_folder folder;
    const std::string& dir = folder.path();
    htdoc_processor p;
    std::vector<std::string> produced;
    // The context holds bare pointers to the folder's text and to produced, so both must outlive
    // its use.
    htdoc_generation_context ctx;
    ctx.output_folder = dir.c_str();
    ctx.base_name = "R";
    ctx.extension = ".html";
    ctx.produced_files = &produced;

    EXPECT_FALSE(p.write_output_document(ctx));  // no document yet
    ASSERT_TRUE(process(p, "<HTML><BODY>x</BODY></HTML>"));
    // The second round must give the same numbers again: writing a page starts the numbering at 1.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(p.write_output_document(ctx));
        // The processor holds the context during the write and lets go of it before returning.
        EXPECT_EQ(p.context, nullptr);
        // What an object writer does while the page prints.
        p.context = &ctx;
        std::string a, b;
        // One counter serves every extension, so the .bmp after the first .png gets 2, not 1.
        p.next_output_name(".png", a);
        p.next_output_name(".bmp", b);
        EXPECT_EQ(a, "R_1.png");
        EXPECT_EQ(b, "R_2.bmp");
        // Takes the bare name and places the file in the context's folder.
        auto f = p.create_output_file(b);
        ASSERT_TRUE(f);
        *f << "img";
        p.context = nullptr;
    }
    // R_1.png is listed though no file of that name is created, so asking for a name is what
    // records it. The page itself is not in the list. The names come twice because the test does
    // not clear its list between the two writes.
    EXPECT_EQ(produced, (std::vector<std::string>{"R_1.png", "R_2.bmp", "R_1.png", "R_2.bmp"}));
    EXPECT_TRUE(fs::exists(dir + "/R.html"));
    EXPECT_TRUE(fs::exists(dir + "/R_2.bmp"));
    p.context = &ctx;
    // The folder is read from the context at the moment of the call, and a file that cannot be
    // opened gives a null result.
    ctx.output_folder = "/nonexistent-folder";
    EXPECT_FALSE(p.create_output_file("x.png"));
    // ctx is destroyed before p, so p must not be left holding its address.
    p.context = nullptr;
}

TEST(LoopScope, LevelsCountEveryChange) {
    htdoc_processor p;
    // This reference is used again after reset, which therefore clears the level in place.
    htdoc_context_level& idx = p.levels[htdoc_level_idx];
    EXPECT_EQ(idx.owner, &p);
    {
        htdoc_loop_scope outer(&p, htdoc_level_idx);
        outer.set_index(2);
        {
            htdoc_loop_scope inner(&p, htdoc_level_idx);
            inner.set_index(5);
            ASSERT_EQ(idx.scopes.size(), 2u);
            // Scopes are kept from the outermost to the innermost, and the inner index leaves the
            // outer one as it was.
            EXPECT_EQ(idx.scopes[0]->index, 2);
            EXPECT_EQ(idx.scopes[1]->index, 5);
        }
        EXPECT_EQ(idx.scopes.size(), 1u);
        // With its level null, this scope touches no list and adds nothing to the counts checked
        // below.
        htdoc_loop_scope none(&p, 3);  // kept nowhere
        EXPECT_EQ(none.level, nullptr);
    }
    EXPECT_TRUE(idx.scopes.empty());
    // Opening, setting and closing count one each: outer opens (1) and is set (2), inner opens
    // (3), is set (4) and closes (5), outer closes (6). The count thus moves on even when the list
    // of scopes is back where it was.
    EXPECT_EQ(idx.change_count, 6);
    EXPECT_EQ(p.levels[htdoc_level_row].change_count, 0);
    p.reset();
    EXPECT_EQ(idx.change_count, 0);
}

TEST(DynamicElements, AttributeAndStyleValues) {
    htdoc_processor p;
    ASSERT_TRUE(process(p,
                        "<HTML><BODY><P ROWSPAN=3 WIDTH=50 STYLE=\"Height: 20px\">"
                        "<!--$QV ELT ATTR.CLASSID='c' STYLE.width='7px'--></P></BODY></HTML>"));
    ASSERT_EQ(p.dynamic_elements.size(), 1u);
    // Owned by the processor, so the pointer is good while p keeps this template.
    html_dyn_elt* e = p.dynamic_elements[0].get();
    anyval v;
    std::string t;
    // A property is asked for without its ATTR. prefix. A name the directive does not set, such as
    // ROWSPAN, is taken from the tag's own attributes, and the case must match.
    ASSERT_TRUE(e->attribute_value("CLASSID", v));
    EXPECT_TRUE(v->to_text(t) && t == "c");
    ASSERT_TRUE(e->attribute_value("ROWSPAN", v));
    EXPECT_TRUE(v->to_text(t) && t == "3");
    EXPECT_FALSE(e->attribute_value("rowspan", v));
    // Three sources are tried in order: the directive's STYLE. property, the tag's STYLE text,
    // then the attribute named second. Here 7px from the directive wins over WIDTH=50.
    ASSERT_TRUE(e->style_value("width", "WIDTH", v));
    EXPECT_TRUE(v->to_text(t) && t == "7px");
    ASSERT_TRUE(e->style_value("height", "HEIGHT", v));  // the CSS name ignores case
    EXPECT_TRUE(v->to_text(t) && t == "20px");
    // No source has a border, so the attribute WIDTH supplies 50. In the last call the attribute
    // is absent too, and the result is false.
    ASSERT_TRUE(e->style_value("border", "WIDTH", v));
    EXPECT_TRUE(v->to_text(t) && t == "50");
    EXPECT_FALSE(e->style_value("border", "BORDER", v));
    // find_property wants the whole name with its prefix and in its exact case. Properties keep
    // the order they are written in, which puts STYLE.width at index 1.
    EXPECT_EQ(e->find_property("STYLE.width"), e->properties[1].get());
    EXPECT_EQ(e->find_property("style.width"), nullptr);
}

// Nesting as deep as a template can make it: every level is a dynamic element,
// so making and printing them must not take call depth per level.
TEST(DynamicElements, DeepNestingTakesNoCallDepth) {
    struct nest {
        const char* open;
        const char* close;
        const char* name;
        bool prints_content;  // an OBJECT prints its control's image instead
    };
    // The three ways an element becomes dynamic here: by a loop, by being an OBJECT, which needs
    // no directive, and by an attribute alone.
    const nest cases[] = {
        {"<SPAN><!--$QV ELT REPEAT=1-->", "</SPAN>", "SPAN", true},
        {"<OBJECT>", "</OBJECT>", "OBJECT", false},
        {"<DIV><!--$QV ELT ATTR.ID='x'-->", "</DIV>", "DIV", true},
    };
    const int depth = 40000;
    for (const nest& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<HTML><BODY>";
        for (int i = 0; i < depth; ++i) text += c.open;
        text += "<B><!--$QV ELT VALUE=6*7--></B>";
        for (int i = 0; i < depth; ++i) text += c.close;
        text += "</BODY></HTML>";
        // Made anew for each case, so taking down a tree of this depth is exercised as well as
        // building and printing it.
        htdoc_processor p;
        ASSERT_TRUE(process(p, text));
        // One for each level and one for the B in the middle.
        EXPECT_EQ(p.dynamic_elements.size(), static_cast<std::size_t>(depth) + 1);
        std::string page = page_of(p);
        // These OBJECT tags have no CLASSID, so the error text stands in place of their content
        // and the inner B is not in the page.
        if (!c.prints_content) {
            EXPECT_NE(page.find("{#ERROR:BAD_CLASSID}"), std::string::npos);
            continue;
        }
        EXPECT_NE(page.find("<B>42</B>"), std::string::npos);
        std::string end = std::string("</") + c.name + ">";
        std::size_t n = 0;
        // Counting the closing tags shows that no level was lost or printed twice; REPEAT=1 makes
        // a single copy.
        for (std::size_t at = page.find(end); at != std::string::npos; at = page.find(end, at + 1)) ++n;
        EXPECT_EQ(n, static_cast<std::size_t>(depth));
    }
}

// Which variables reach themselves: cycles, self calls, callers of a cycle and a
// long chain, decided once for the whole template.
TEST(Processor, RecursiveVariablesAreRefused) {
    // a, b and c form a ring and self calls itself. caller uses both but nothing leads back to it,
    // so it is not recursive and must be kept apart from them.
    std::string text = "<HTML><HEAD>"
                       "<!--$QV VAR NAME=a VALUE=@b + 1-->"
                       "<!--$QV VAR NAME=b VALUE=@c + 1-->"
                       "<!--$QV VAR NAME=c VALUE=@a + 1-->"
                       "<!--$QV VAR NAME=self VALUE=@self-->"
                       "<!--$QV VAR NAME=caller VALUE=@a + @self-->"
                       "<!--$QV VAR NAME=plain VALUE=1-->";
    const int chain = 20000;
    text += "<!--$QV VAR NAME=v0 VALUE=0-->";
    // Each link adds 1 to the one before, so vN has the value N. The chain is long but has no way
    // back, and its length must not be taken for recursion.
    for (int i = 1; i < chain; ++i)
        text += "<!--$QV VAR NAME=v" + std::to_string(i) + " VALUE=@v" + std::to_string(i - 1) + " + 1-->";
    // Asking for v40 computes 40 additions on top of v0, so the page shows 40.
    text += "</HEAD><BODY><P><!--$QV ELT VALUE=@v40--></P></BODY></HTML>";
    htdoc_processor p;
    ASSERT_TRUE(process(p, text));
    ASSERT_EQ(p.variables.size(), static_cast<std::size_t>(chain) + 6);
    // In the order of the first six VAR directives, which is the order the processor keeps its
    // variables in.
    const bool refused[] = {true, true, true, true, false, false};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(p.variables[i]->name);
        EXPECT_EQ((p.variables[i]->flags & evl_user_function::refused) != 0, refused[i]);
    }
    // Summed up first, so a fault in the chain gives one failed check and not up to 20000.
    std::size_t refused_in_chain = 0;
    for (std::size_t i = 6; i < p.variables.size(); ++i)
        refused_in_chain += (p.variables[i]->flags & evl_user_function::refused) != 0;
    EXPECT_EQ(refused_in_chain, 0u);
    EXPECT_NE(page_of(p).find("<P>40</P>"), std::string::npos);
}
// Once a write of the page fails (a full disk) the page is lost: printing stops
// instead of computing two thousand million more copies.
TEST(DynamicElements, PrintingStopsAtTheFirstFailedWrite) {
    class failing_buf final : public std::streambuf {
    public:
        int after_failure = 0;

    protected:
        // Returning 0 tells the stream that nothing was written, and the stream then sets its bad
        // bit. No buffer area is set up, so the output arrives here or in overflow and passes
        // through take.
        std::streamsize xsputn(const char*, std::streamsize n) override { return take(n) ? n : 0; }
        // not_eof makes sure that the value returned for success cannot be taken for the
        // end-of-file mark that reports failure.
        int_type overflow(int_type c) override { return take(1) ? traits_type::not_eof(c) : traits_type::eof(); }

    private:
        bool take(std::streamsize n) {
            // A write is taken whole or refused whole, and a refused one uses up no room: after 95
            // bytes a write of 10 is refused, while one of 5 would still fit.
            if (written_ + n <= 100) {
                written_ += n;
                return true;
            }
            ++after_failure;
            return false;
        }
        std::streamsize written_ = 0;
    };
    htdoc_processor p;
    // Two loops of two thousand million rounds, one over table rows and one over copies of a
    // paragraph, with a small table cell loop between them. A loop that went on after the failure
    // would keep the test running far too long.
    ASSERT_TRUE(process(p, "<HTML><BODY><TABLE><TR><TD><!--$QV ELT ROWS=2000000000 COLS=2 VALUE=ROW()--></TD></TR>"
                           "<TR><TD><!--$QV ELT ROWSPAN=2 ROWS=4--></TD></TR></TABLE>"
                           "<P><!--$QV ELT REPEAT=2000000000-->x</P></BODY></HTML>"));
    failing_buf buf;
    std::ostream out(&buf);
    p.document->print(out, PRINT_NORMALIZED);
    EXPECT_TRUE(out.bad());
    // Each refused attempt is counted, so this bounds how often printing still reaches for the
    // buffer once the write has failed.
    EXPECT_LE(buf.after_failure, 2);
}

}  // namespace

// What the page cannot show is said, with the directive's line and the
// reason; the page is what the language and the parser make of it.
TEST(Processor, MessagesNameTheLineAndTheReasonAndLeaveThePageAsItIs) {
    temp_folder folder;
    htdoc_processor p;
    // The numbers at the right are the template's own lines, which the expected messages name. A
    // line put in or taken out here shifts the numbers of those after it.
    ASSERT_TRUE(process(p,
                        "<HTML>\n<HEAD>\n"
                        "<!--$QV DOC PRJ=plant.qvp-->\n"                                           // 3
                        "<!--$QV WPARM NAME='W' VALUE=1-->\n"                                      // 4: no WIZ
                        "<!--$QV VAR NAME=total VALUE=var s = 0; s = s + 1; s;-->\n"               // 5
                        "<!--$QV VAR total = 1-->\n"                                               // 6
                        "<!--$QV VAR NAME=t VALUE=1 DESC=x-->\n"                                   // 7
                        "</HEAD>\n<BODY>\n"
                        "<P>a <B><!--$QV ELT VALUE=1-->x</B> <!--$QV ELT VALUE=2-->y</P>\n"        // 10
                        "<P><!--$QV ELT VALUE=FORMAT('%d', (1 + 2)--></P>\n"                       // 11
                        "<P><!--$QV ELT VALUE='abc--></P>\n"                                       // 12
                        "<P><!--$QV ELT VALUE='a--b'--></P>\n"                                     // 13
                        "<P><!--$QV ELT VALUE={$W}--></P>\n"                                       // 14
                        "<P><!--$QV ELEMENT VALUE=1--></P><P><!--$QV elt VALUE=1--></P>\n"        // 15
                        "<P><!--$QV ELT VALUE=NOSUCH(1) + @nothing--></P>\n"                      // 16
                        "<TABLE><TR><TD><!--$QV ELT ROWS=SIZE(@nothing) VALUE=1/0--></TD></TR></TABLE>\n"  // 17
                        "<P><!--$QV ELT VALUE=@t--></P>\n"                                         // 18
                        "<P><!--$QV ELT 1 = 2--></P>\n"                                            // 19
                        "<P><!--$QV ELT VALUE=1 >one</P>\n<P><!--$QV ELT VALUE=2-->two</P>\n"     // 20
                        "</BODY>\n</HTML>\n"));
    htdoc_generation_context ctx;
    ctx.output_folder = folder.path().c_str();
    ctx.base_name = "R";
    ctx.extension = ".html";
    ASSERT_TRUE(p.write_output_document(ctx));
    // The order is part of what is checked. First come the faults found while directives are read,
    // then the comments left unread, each group going down the template, and last the errors met
    // while values are computed.
    const std::vector<std::string> want = {
        "line 3: DOC: its PRJ is no quoted text, so the page reads no project",
        "line 5: compile error (total): syntax error at the end: var; the value ends before \"s =\": a value that holds "
        "a name followed by \"=\" is written %{ ... }%",
        "line 6: VAR not read: it is written VAR NAME=name VALUE=value",
        "line 7: VAR t: the text after its VALUE is not read: \"DESC=x\"",
        "line 11: compile error (VALUE): syntax error at the end: a \")\" is missing: FORMAT('%d', (1 + 2)",
        "line 12: compile error (VALUE): a text without its closing quote at \"'abc\": 'abc",
        "line 13: the ELT comment ends at its first \"--\": what follows up to \">\" is dropped",
        "line 14: compile error (VALUE): {$W} names no parameter: {$W}",
        "line 16: unknown function: NOSUCH",
        "line 16: unknown user function: nothing",
        "line 17: unknown user function: nothing",
        "line 19: ELT: a name and \"=\" expected at \"1 = 2\": the rest of the directive is not read",
        "line 20: the ELT comment runs on to the next comment's \"<!--\" (is its \"-->\" missing?)",
        "line 4: comment not read as a directive (a WPARM is read in HEAD after the WIZ, up to one that is not well "
        "formed): <!--$QV WPARM NAME='W' VALUE=1-->",
        "line 10: comment not read as a directive (an element of BODY reads the first ELT among its children, and none "
        "inside an element that a VALUE fills): <!--$QV ELT VALUE=1-->",
        "line 15: comment not read as a directive (the kind words are DOC, VAR, ELT, WIZ and WPARM, in capitals): "
        "<!--$QV ELEMENT VALUE=1-->",
        "line 15: comment not read as a directive (the kind words are DOC, VAR, ELT, WIZ and WPARM, in capitals): "
        "<!--$QV elt VALUE=1-->",
        "line 16: compute error (VALUE): #UNK:NOSUCH:#",
        "line 17: compute error (ROWS): #UNK:nothing:#",
    };
    EXPECT_EQ(p.messages.lines(), want);
    // A value that did not compile prints #BADFN:VALUE# and the rest of the page goes on. The
    // failed ROWS still gives one cell, where 1/0 prints 1.#INF without a message. In the last
    // template row the first comment swallows the text up to the second "-->", so its two
    // paragraphs become one. The template's "\n" comes out as CRLF.
    EXPECT_EQ(read_whole_file(folder.path() + "/R.html"),
              "<HTML>\r\n<HEAD>\r\n<!--$QV WPARM NAME='W' VALUE=1-->\r\n</HEAD>\r\n<BODY>\r\n<P>2</P>\r\n<P>#BADFN:VALUE#</P>\r\n<P>#BADFN:VALUE#</P>\r\n"
              "<P>#BADFN:VALUE#</P>\r\n<P>#BADFN:VALUE#</P>\r\n<P><!--$QV ELEMENT VALUE=1--></P><P><!--$QV elt VALUE=1--></P>\r\n"
              "<P>#UNK:NOSUCH:#</P>\r\n<TABLE><TR><TD>1.#INF</TD></TR></TABLE>\r\n<P>1</P>\r\n<P></P>\r\n<P>#BADFN:VALUE#</P>\r\n"
              "</BODY>\r\n</HTML>\r\n");
}

// Each text once, with how often it came; past the kept texts a count.
TEST(Processor, MessagesAreKeptOnceEachAndCountedPastTheirRoom) {
    htdoc_messages m;
    for (int i = 0; i < 3; ++i) m.add("compute error (VALUE): #GETVAL:ERROR#");
    // A line break within a message becomes a space, so each message stays on one line of the log.
    m.add("a\nb");
    // With the two texts above this makes kept_texts + 4 different ones. The first kept_texts are
    // kept and the other 4 end up in the closing count.
    for (std::size_t i = 0; i < htdoc_messages::kept_texts + 2; ++i) m.add("message " + std::to_string(i));
    std::vector<std::string> lines = m.lines();
    ASSERT_EQ(lines.size(), htdoc_messages::kept_texts + 1);
    EXPECT_EQ(lines[0], "compute error (VALUE): #GETVAL:ERROR# (3 times)");
    EXPECT_EQ(lines[1], "a b");
    EXPECT_EQ(lines.back(), "4 more messages");
    m.clear();
    EXPECT_TRUE(m.lines().empty());
}

// A CSS name with a "-" ends the name before it; an empty value is none:
// the message says how to write them.
TEST(Processor, MessagesSayHowToWriteANameWithADashAndThatAValueIsEmpty) {
    // elt is the text of a single ELT directive, said the one message it must give. The "\t" in
    // the template is a real tab and is shown as a space, while the "\\t" in the advice is a
    // backslash and a t.
    const struct {
        const char* elt;
        const char* said;
    } cases[] = {
        {"VALUE=1 STYLE.font-weight='bold'",
         "line 1: compile error (VALUE): syntax error at \"STYLE.font-\": 1 STYLE.font-; a name that holds a \"-\" is "
         "written in quotes: 'STYLE.font-weight'="},
        {"STYLE.background-color = 'red' VALUE=2",
         "line 1: ELT: a name and \"=\" expected at \"STYLE.background-color = 'red' VALUE=2\": the rest of the directive "
         "is not read; a name that holds a \"-\" is written in quotes: 'STYLE.background-color'="},
        {"VALUE=", "line 1: compile error (VALUE): no value is written after its \"=\""},
        {"VALUE='a\tb'",
         "line 1: compile error (VALUE): a text that holds a tab, a line break or another control character as it stands "
         "(write \\t or \\n) at \"'a b'\": 'a b'"},
        {"VALUE='a' == 'a'",
         "line 1: compile error (VALUE): the value ends at once, before \"'a' =\": a value that holds a name followed by "
         "\"=\" is written %{ ... }%"},
        // A statement cut at its "name =" keeps its own advice.
        {"VALUE=var s = 1; s;",
         "line 1: compile error (VALUE): syntax error at the end: var; the value ends before \"s =\": a value that holds a "
         "name followed by \"=\" is written %{ ... }%"},
    };
    for (const auto& c : cases) {
        // Messages gather in the processor, so each case needs one of its own.
        htdoc_processor p;
        ASSERT_TRUE(process(p, std::string("<HTML><BODY><P><!--$QV ELT ") + c.elt + "-->x</P></BODY></HTML>"));
        // Comparing the whole list also shows that one mistake does not draw a second message.
        EXPECT_EQ(p.messages.lines(), (std::vector<std::string>{c.said})) << c.elt;
    }
    // Quoted, the name is read.
    expect_help_says("dash-names",
                     "A name that holds a \"-\", as many CSS properties do, is written in quotes with its prefix: "
                     "'STYLE.font-weight'='bold'; unquoted, the name ends at the \"-\" and the directive is not read as meant "
                     "(the messages say so)");
    htdoc_processor p;
    ASSERT_TRUE(process(p, "<HTML><BODY><P><!--$QV ELT VALUE=1 'STYLE.font-weight'='bold'--></P></BODY></HTML>"));
    EXPECT_TRUE(p.messages.empty());
    // The STYLE. property comes out as a STYLE attribute on the paragraph, with the prefix taken
    // off.
    EXPECT_NE(page_of(p).find("<P STYLE=\"font-weight:bold;\">1</P>"), std::string::npos);
}

// A message of a name, a placeholder or a text of the template keeps its
// reason and a length that reads, cut between two characters.
TEST(Processor, MessagesOfLongTextsAreCutAtACharacterAndKeepTheirReason) {
    // Takes the length of each character from its first byte and checks that the following bytes
    // have the form 10xxxxxx. A text cut after the 0xC3 of a two-byte character fails because i +
    // n passes the end; a text that starts in the middle of a character fails with n == 0.
    auto valid_utf8 = [](const std::string& s) {
        for (std::size_t i = 0; i < s.size();) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            if (n == 0 || i + n > s.size()) return false;
            for (std::size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
            i += n;
        }
        return true;
    };
    // Forty characters of two bytes each, 80 bytes in all, so a cut made by counting bytes could
    // fall inside one.
    std::string e40;
    for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
    htdoc_processor p;
    // Four messages, each with a different long part: the variable's name, the placeholder, the
    // text left after a VALUE and the unclosed text.
    ASSERT_TRUE(process(p, "<HTML><HEAD>\n<!--$QV VAR NAME=" + std::string(100000, 'n') + " VALUE=1 junk-->\n"
                           "<!--$QV VAR NAME=x VALUE={$" + std::string(100000, 'p') + "}-->\n"
                           "<!--$QV VAR NAME=y VALUE=1 DESC=" + e40 + e40 + "-->\n</HEAD><BODY>\n"
                           "<P><!--$QV ELT VALUE=FORMAT(1, '" + e40 + "--></P></BODY></HTML>"));
    // Added directly, so the cut must also hold for a message that does not come from a template.
    // It is the last of the five lines.
    p.messages.add(std::string(1000, 'a') + e40 + e40);
    const std::vector<std::string> lines = p.messages.lines();
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string& line : lines) {
        // The 3 is for the "..." that marks a cut text.
        EXPECT_LE(line.size(), htdoc_messages::longest_text + 3) << line;
        EXPECT_TRUE(valid_utf8(line)) << line;
    }
    // The reason comes after the long name in the message, so cutting the finished message at its
    // end would lose it; the long part itself has to be shortened.
    EXPECT_NE(lines[0].find("syntax error at \"junk\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("names no parameter"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("the text after its VALUE is not read"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("a text without its closing quote"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4].substr(lines[4].size() - 3), "...");
}

// What the help says of directives that are read and of those that are not.
TEST(Processor, DirectivesReadLeaveThePageOthersStayAndAreNamed) {
    expect_help_says("directives-removed",
                     "The server removes each directive that it reads from the page; a comment that begins with $QV but is "
                     "not read (a kind word misspelt, such as ELEMENT or elt, a WPARM without a WIZ, a second DOC, a DOC, "
                     "VAR, WIZ or WPARM outside HEAD, an ELT that no element takes) stays in the page as a comment, and the "
                     "run's messages name its line and why it was not read");
    htdoc_processor p;
    // Holds one directive of each fate: the first DOC and the VAR in HEAD are read, while the
    // second DOC, the VAR in BODY and the ELT that stands directly in BODY are not.
    ASSERT_TRUE(process(p, "<HTML><HEAD><!--$QV DOC REFRESH='5'--><!--$QV VAR NAME=a VALUE=1-->\n<!--$QV DOC REFRESH='6'-->"
                           "</HEAD><BODY>\n<!--$QV VAR NAME=b VALUE=2--><!--$QV ELT VALUE=3--><P><!--$QV ELT VALUE=@a--></P>"
                           "</BODY></HTML>"));
    // The DOC that was read turns into a META at the end of HEAD with its 5 seconds, and the
    // second one stays as a comment and sets nothing. @a still gives 1, from the VAR in HEAD.
    EXPECT_EQ(page_of(p), "<HTML><HEAD><!--$QV DOC REFRESH='6'--><META HTTP-EQUIV=REFRESH CONTENT=5></HEAD><BODY>\r\n"
                          "<!--$QV VAR NAME=b VALUE=2--><!--$QV ELT VALUE=3--><P>1</P></BODY></HTML>");
    // The unread comments are reported in the order they stand in the template, each with its own
    // text after the reason.
    EXPECT_EQ(p.messages.lines(),
              (std::vector<std::string>{
                  "line 2: comment not read as a directive (the first DOC in HEAD is read, no other): <!--$QV DOC REFRESH='6'-->",
                  "line 3: comment not read as a directive (a VAR is read in HEAD only): <!--$QV VAR NAME=b VALUE=2-->",
                  "line 3: comment not read as a directive (an element of BODY reads the first ELT among its children, and "
                  "none inside an element that a VALUE fills): <!--$QV ELT VALUE=3-->"}));
}
