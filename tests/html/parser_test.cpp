/*
 * Compares what the parser builds and the printer writes with exact text or tree shapes. The page
 * table goes through round_trip, where the printed bytes show how missing tags were filled in and
 * which line breaks were kept. Other tests look inside: at single tokens, at directive comments
 * that become children of an empty element, and at the head, body and element list of a document
 * parsed twice. The last ones cover input from a file and from a stream.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text_file.h"
#include "html/html_object.h"
#include "html/html_parser.h"
#include "tests/html/helpers.h"

namespace {

struct trip {
    const char* name;
    std::string in, out;
};

// Parse then print, byte for byte. "!" means the parse fails.
TEST(ParsePrint, RoundTrips) {
    // The HEAD here is one the parser adds, and its tags are written with CR LF. HTML and BODY
    // stand in the input, where a line break is kept only if one followed the tag.
    const std::string pre = "<HTML><HEAD>\r\n</HEAD>\r\n<BODY>";  // HTML and BODY written without line breaks
    // Fits pages whose two end tags stand in the input. An end tag the parser had to add is
    // followed by CR LF instead, as in the rows that end inside a tag or a comment.
    const std::string post = "</BODY></HTML>";
    // In the double dash row the comment body ends at the first "--"; the text up to the next ">"
    // is dropped, and what follows is page text. In "9v=1 data_x=2" the digit before the name is
    // skipped and "_" ends a name, which leaves V=1, DATA and X=2. A plain value such as left
    // loses its quotes, while 50% keeps them.
    const trip cases[] = {
        {"implied paragraph ends", "<HTML><P>a<P>b</HTML>",
         "<HTML><HEAD>\r\n</HEAD>\r\n<BODY>\r\n<P>a</P>\r\n<P>b</P>\r\n</BODY>\r\n</HTML>"},
        {"end tag closes inner elements, stray end tag stays out of the page",
         "<HTML><BODY><B>x<I>y</B>z</I></BODY></HTML>", pre + "<B>x<I>y</I>\r\n</B>z" + post},
        {"table cells and rows end implicitly", "<HTML><BODY><TABLE><TR><TD>a<TD>b</TABLE></BODY></HTML>",
         pre + "<TABLE><TR><TD>a</TD>\r\n<TD>b</TD>\r\n</TR>\r\n</TABLE>" + post},
        {"list inside paragraph ends it", "<HTML><BODY><P>a<UL><LI>x</UL></BODY></HTML>",
         pre + "<P>a</P>\r\n<UL><LI>x</LI>\r\n</UL>" + post},
        {"end tag directly before text", "<HTML><BODY><P>a</P>b</BODY></HTML>", pre + "<P>a</P>b" + post},
        {"line breaks between markup become CR LF, others go",
         "<HTML>\n<BODY>\n<BR>\n<B> </B>  <I>x</I>\n\n</BODY>\n</HTML>\n",
         "<HTML>\r\n<HEAD>\r\n</HEAD>\r\n<BODY>\r\n<BR>\r\n<B></B><I>x</I>\r\n</BODY>\r\n</HTML>\r\n"},
        {"double dash ends a comment body", "<HTML><BODY><!-- a -- b -> c -->d</BODY></HTML>",
         pre + "<!-- a --> c -->d" + post},
        {"single dashes stay in a comment", "<HTML><BODY><!-a-><!--x-y---->z</BODY></HTML>",
         pre + "<!-a-><!--x-y-->z" + post},
        {"lone angle brackets are text", "<HTML><BODY>a < b </ c <> <1 </1</BODY></HTML>",
         pre + "a < b </ c <> <1 </1" + post},
        {"attribute quoting", "<HTML><BODY><td width=100 nowrap align=\"left\" x='a\"b' y=\"50%\" z=\"\" w=></td></BODY></HTML>",
         pre + "<TD WIDTH=100 NOWRAP ALIGN=left X=\"a&quot;b\" Y=\"50%\" Z=\"\" W=\"\"></TD>" + post},
        {"attributes: blanks, odd characters, duplicates kept in order",
         "<HTML><BODY><IMG src = a.gif / alt='x > y' SRC=b.gif 9v=1 data_x=2></BODY></HTML>",
         pre + "<IMG SRC=a.gif ALT=\"x > y\" SRC=b.gif V=1 DATA X=2>" + post},
        {"raw script content", "<HTML><BODY><SCRIPT>if (a<b) s='</scr'+'</scripts>';</script  >\n</BODY></HTML>",
         pre + "<SCRIPT>if (a<b) s='</scr'+'</scripts>';</SCRIPT>\r\n" + post},
        {"script without end tag takes the rest", "<HTML><BODY><SCRIPT>a</BODY></HTML>",
         pre + "<SCRIPT>a</BODY></HTML></SCRIPT></BODY>\r\n</HTML>\r\n"},
        {"empty raw content", "<HTML><BODY><XMP></XMP><STYLE a=\">\"></style x=\">\"></BODY></HTML>",
         pre + "<XMP></XMP><STYLE A=\">\"></STYLE>" + post},
        {"unknown tags nest and close by name", "<HTML><BODY><FOO>a<foo>b</FOO>c</BODY></HTML>",
         pre + "<FOO>a<FOO>b</FOO>c</FOO>\r\n" + post},
        {"unknown tag ends a paragraph", "<HTML><BODY><P>a<FOO>b</BODY></HTML>",
         pre + "<P>a</P>\r\n<FOO>b</FOO>\r\n" + post},
        {"declarations", "<!DOCTYPE HTML PUBLIC \"-//x//a>b\">\n<?xml v='>'?><HTML><BODY><!x></BODY></HTML>",
         "<!DOCTYPE HTML PUBLIC \"-//x//a>b\">\r\n<?xml v='>'?>" + pre + "<!x>" + post},
        {"new HEAD takes the head run, new BODY the rest",
         "<HTML><!--c--><TITLE>t</TITLE><META NAME=a>x<LINK></HTML>",
         "<HTML><HEAD>\r\n<!--c--><TITLE>t</TITLE><META NAME=a></HEAD>\r\n<BODY>\r\nx<LINK></BODY>\r\n</HTML>"},
        {"structure tags inside HEAD and BODY dissolve",
         "<HTML><HEAD><TITLE>t<HEAD>u</HEAD></TITLE></HEAD><BODY><DIV><BODY X=1>a<HTML>b</HTML></BODY></DIV></BODY></HTML>",
         "<HTML><HEAD><TITLE>tu</TITLE></HEAD><BODY><DIV>ab</DIV>" + post},
        {"elements after BODY move into it", "<HTML><BODY>a</BODY>b<P>c</HTML>d",
         "<HTML><HEAD>\r\n</HEAD>\r\n<BODY>ab<P>c</P>\r\nd</BODY></HTML>"},
        {"comment between HEAD and BODY keeps the BODY",
         "<HTML><HEAD></HEAD>\n<!--c-->\n<BODY BGCOLOR=red>x</BODY></HTML>",
         "<HTML><HEAD></HEAD>\r\n<!--c-->\r\n<BODY BGCOLOR=red>x</BODY></HTML>"},
        {"text between HEAD and BODY", "<HTML><HEAD></HEAD>t<BODY A=1>x</BODY></HTML>",
         "<HTML><HEAD></HEAD><BODY>\r\ntx</BODY>\r\n</HTML>"},  // the later BODY dissolves
        {"end of input inside a tag", "<HTML><BODY><A HREF=\"x", pre + "<A HREF=x></A>\r\n</BODY>\r\n</HTML>\r\n"},
        {"end of input inside a comment", "<HTML><BODY><!--abc", pre + "<!--abc--></BODY>\r\n</HTML>\r\n"},
        {"nothing", "", "!"},
        {"white space only", " \r\n\t ", "!"},
        {"text first", "x<HTML></HTML>", "!"},
        {"HEAD first", "<HEAD></HEAD><HTML></HTML>", "!"},
        {"stray end tag first", "</P><HTML></HTML>", "!"},
        {"comments and blanks before HTML", "<!--a-->\n <HTML></HTML>", "<!--a-->\r\n" + pre.substr(0, 6) +
                                                                              "<HEAD>\r\n</HEAD>\r\n<BODY>\r\n</BODY>\r\n</HTML>"},
    };
    // HTML must be the first tag: only blanks, comments and declarations may come before it, and
    // other input gives "!".
    for (const trip& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.name;
}

TEST(ParsePrint, PrintingTwiceGivesTheSameBytes) {
    std::string in = "<HTML><BODY><TABLE BORDER=1><TR><TD>a<TD>b</TABLE><P>x<BR>\n</BODY></HTML>";
    rc_ptr<html_document> doc = rc_make<html_document>();
    ASSERT_TRUE(doc->parse(in.data(), in.size()));
    std::ostringstream a, b;
    doc->print(a, PRINT_NORMALIZED);
    doc->print(b, PRINT_NORMALIZED);
    EXPECT_EQ(a.str(), b.str());
}

// Counts tags only, so text and comments between them don't shift the index; null when the list
// has too few tags.
html_elt_tag* child_tag(html_element* list, int index) {
    for (html_element* e = list; e; e = e->next)
        if (html_elt_tag* t = as_tag(e))
            if (index-- == 0) return t;
    return nullptr;
}

TEST(TreeBuilder, ElementDirectivesJoinEmptyElements) {
    // The first IMG takes both directives behind it, across the blank lines, but not the plain
    // comment. The word after the second IMG keeps the third directive from joining it.
    std::string in =
        "<HTML><BODY><IMG SRC=a>\n\n<!--$QV ELT X=1--><!--$QV ELT Y=2--><!--other-->"
        "<IMG SRC=b> word <!--$QV ELT Z=3--><BR><!--$QV ELTX--></BODY></HTML>";
    rc_ptr<html_document> doc = rc_make<html_document>();
    ASSERT_TRUE(doc->parse(in.data(), in.size()));
    html_elt_tag* a = child_tag(doc->body->children, 0);
    html_elt_tag* b = child_tag(doc->body->children, 1);
    html_elt_tag* br = child_tag(doc->body->children, 2);
    ASSERT_TRUE(a && b && br);
    ASSERT_NE(a->children, nullptr);
    EXPECT_STREQ(as_text_like(a->children)->text, "$QV ELT X=1");
    ASSERT_NE(a->children->next, nullptr);
    EXPECT_STREQ(as_text_like(a->children->next)->text, "$QV ELT Y=2");
    EXPECT_EQ(a->children->next->next, nullptr);
    EXPECT_TRUE(a->flags & ELT_LINE_BREAK);
    EXPECT_EQ(b->children, nullptr);  // text stood between
    ASSERT_NE(br->children, nullptr);  // the kind word is only compared on its three letters
}

// Directive comments know their line, for messages; every comment says
// whether the parser dropped text at its end or ran out of input in it.
TEST(Tokenizer, DirectiveCommentsKnowTheirLineAndHowTheyEnded) {
    const std::string in =
        "<HTML>\n<HEAD>\n<!--$QV DOC PRJ='x'-->\n<!-- plain -->\n</HEAD>\n<BODY>\n\n"
        "<P><!--$QV ELT VALUE='a--b'-->x</P>\n<P><!--$QV ELT VALUE=1 >one</P><!--$QV ELT VALUE=2--->\n"
        "<P><!--$QV ELT VALUE=3 >three</P>\n</BODY></HTML>\n";
    rc_ptr<html_document> doc = rc_make<html_document>();
    ASSERT_TRUE(doc->parse(in.data(), in.size()));
    struct seen {
        std::string text;
        std::int32_t line, flags;
        bool operator==(const seen&) const = default;
    };
    std::vector<seen> comments;
    std::vector<html_element*> stack{doc->elements};
    while (!stack.empty()) {
        // Visits the tree in document order without recursion: the next sibling is pushed before
        // the children, so the children are popped first.
        html_element* e = stack.back();
        stack.pop_back();
        if (e->next) stack.push_back(e->next);
        if (html_elt_tag* t = as_tag(e)) {
            if (t->children) stack.push_back(t->children);
        } else if (e->kind() == html_kind::comment) {
            comments.push_back({as_text_like(e)->text, static_cast<html_elt_comment*>(e)->line, e->flags & 0x30});
        }
    }
    const std::vector<seen> want = {
        {"$QV DOC PRJ='x'", 3, 0},
        {" plain ", 0, 0},
        {"$QV ELT VALUE='a", 8, ELT_COMMENT_CUT},
        // Without its own end the comment runs to the next one's "<!--".
        {"$QV ELT VALUE=1 >one</P><!", 9, ELT_COMMENT_CUT},
        {"$QV ELT VALUE=3 >three</P>\n</BODY></HTML>\n", 10, ELT_COMMENT_UNENDED},
    };
    EXPECT_EQ(comments.size(), want.size());
    // Stops at the shorter list, because the size check above lets the test go on.
    for (std::size_t i = 0; i < want.size() && i < comments.size(); ++i) {
        EXPECT_EQ(comments[i].text, want[i].text) << i;
        EXPECT_EQ(comments[i].line, want[i].line) << i;
        EXPECT_EQ(comments[i].flags, want[i].flags) << i;
    }
    EXPECT_EQ(doc->directive_comments, 4);
}

TEST(TreeBuilder, DocumentKeepsHeadAndBody) {
    std::string in = "<!--x--><HTML><HEAD><TITLE>t</TITLE></HEAD><BODY BGCOLOR=red><P>a</BODY></HTML>";
    rc_ptr<html_document> doc = rc_make<html_document>();
    ASSERT_TRUE(doc->parse(in.data(), in.size()));
    ASSERT_TRUE(doc->head && doc->body);
    EXPECT_EQ(doc->head->def, find_element_def("HEAD"));
    EXPECT_STREQ(get_attribute(doc->body->attributes, "BGCOLOR"), "red");
    EXPECT_EQ(doc->elements->kind(), html_kind::comment);

    in = "<P>no html</P>";
    // The same document is parsed again: a failed parse must drop the earlier tree and clear head
    // and body, not leave them pointing into it.
    EXPECT_FALSE(doc->parse(in.data(), in.size()));
    EXPECT_EQ(doc->elements, nullptr);
    EXPECT_EQ(doc->head, nullptr);
    EXPECT_EQ(doc->body, nullptr);
}

TEST(Tokenizer, KindsAndTexts) {
    // A tag token ends right behind the name and next_token goes on there, so " x=1>" and "
    // junk>x" come out as text. Names are given in capitals, blanks alone have a kind of their
    // own, and a comment cut off by the end of the input still gives its text.
    std::string in = "ab<p x=1><!--c-->  \n<!DOCTYPE a><?pi?></Td junk>x<!-- d";
    html_parser p;
    p.reset(in.data(), in.size());
    struct tok {
        int kind;
        const char* text;
    } want[] = {{HTML_TOKEN_TEXT, "ab"},       {HTML_TOKEN_START_TAG, "P"},       {HTML_TOKEN_TEXT, " x=1>"},
                {HTML_TOKEN_COMMENT, "c"},     {HTML_TOKEN_SPACE, "  \n"},         {HTML_TOKEN_DECLARATION, "!DOCTYPE a"},
                {HTML_TOKEN_DECLARATION, "?pi?"}, {HTML_TOKEN_END_TAG, "TD"},     {HTML_TOKEN_TEXT, " junk>x"},
                {HTML_TOKEN_COMMENT, " d"},   {HTML_TOKEN_END, ""}};
    for (const tok& t : want) {
        EXPECT_EQ(p.next_token(), t.kind) << t.text;
        EXPECT_EQ(p.text(), t.text);
    }
}

// Templates are read as text-mode files are: CR LF becomes LF before parsing, and the
// writer's own line breaks are CR LF.
TEST(TextMode, CrLfTemplateFile) {
    // Without the variable the path is relative to the working folder.
    std::string dir = std::getenv("PAGEWELL_TEST_DATA") ? std::getenv("PAGEWELL_TEST_DATA") : "tests/data";
    std::string text;
    ASSERT_TRUE(read_text_file(dir + "/html/report.htm", text));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Binary mode keeps the CR LF of the expected page as it is, since round_trip writes CR LF
    // too.
    std::ifstream want_file(dir + "/html/report.out", std::ios::binary);
    ASSERT_TRUE(want_file);
    std::stringstream want;
    want << want_file.rdbuf();
    EXPECT_EQ(round_trip(text), want.str());
}

TEST(TextMode, StreamParse) {
    std::istringstream in("<HTML><BODY>x</BODY></HTML>");
    rc_ptr<html_document> doc = rc_make<html_document>();
    // Covers the overload that reads a stream; only success is checked, not the tree.
    EXPECT_TRUE(doc->parse(in));
}

}  // namespace
