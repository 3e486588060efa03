/*
 * Tests the reader that splits the text of a directive comment into names and raw values, on plain
 * strings with no element list and no compiling. The reader is given a text and asked for the kind
 * word first, and after that for assignments or for the NAME and VALUE form. A shared helper runs
 * this sequence until the text ends or an assignment is malformed, and hands back the pairs read
 * so far. The last test covers the text functions beside the reader, which decode entities and
 * fill in placeholders.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "template/htdoc_directive_text.h"

namespace {
using pairs = std::vector<std::pair<std::string, std::string>>;

// Every assignment of a directive text, as read after its kind word.
pairs read_all(const std::string& text, int expect_kind, bool* ok = nullptr) {
    directive_text_reader r;
    r.set_text(text);
    pairs out;
    EXPECT_EQ(r.read_kind(), expect_kind) << text;
    bool good = true;
    for (;;) {
        // Blanks go first, so that trailing ones count as the end of the text and not as the start
        // of a broken assignment.
        r.skip_blanks();
        if (r.at_end()) break;
        std::string n, v;
        // A malformed assignment ends the loop, since the reader has no known place to resume. The
        // pairs before it are still returned.
        if (!r.read_assignment(n, v)) { good = false; break; }
        out.emplace_back(n, v);
    }
    if (ok) *ok = good;
    return out;
}

TEST(DirectiveText, Kinds) {
    const struct {
        const char* text;
        int kind;
    } cases[] = {
        {"$QV ELT REPEAT=1", directive_elt}, {"$QV VAR NAME=x VALUE=1", directive_var},
        {"$QV DOC", directive_doc},          {"$QV WIZ NAME='a'", directive_wiz},
        {"$QV WPARM NAME='w'", directive_wparm}, {"$QV VARX NAME=x", -1},
        {" $QV VAR NAME=x", -1},             {"$QV", -1},
        {"$qv VAR", -1},                     {"$QV VAR.x", -1},
    };
    // The kind word must come right at the start after "$QV", in exact case and followed by a
    // blank or the end of the text. Anything else gives -1.
    for (const auto& c : cases) {
        directive_text_reader r;
        r.set_text(c.text);
        EXPECT_EQ(r.read_kind(), c.kind) << c.text;
    }
}

TEST(DirectiveText, PlainValuesEndAtTheNextAssignment) {
    // The "=" inside the quoted 'a=b' does not begin a new assignment, so the CHAN call stays
    // whole. The blanks between 5 and VALUE are dropped.
    auto p = read_all("$QV ELT REPEAT = 5   VALUE = CHAN('a=b') + x", directive_elt);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"REPEAT", "5"}));
    EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"VALUE", "CHAN('a=b') + x"}));

    // The name a followed by "=" is taken for the next assignment. V is left empty and a gets the
    // rest, "= b"; a block, as in the next text, is the way to write a comparison.
    p = read_all("$QV ELT V = a == b", directive_elt);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].second, "");
    EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"a", "= b"}));

    p = read_all("$QV ELT V = %{ a == b }% W=1", directive_elt);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].second, " a == b ");
    EXPECT_EQ(p[1].second, "1");
}

TEST(DirectiveText, Blocks) {
    // The "}%" inside quotes does not close the block. The blanks just inside the markers belong
    // to the value.
    auto p = read_all("$QV ELT V = %{ '}%' + x }%", directive_elt);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].second, " '}%' + x ");
    // A block without its end marker runs to the end of the text and is not an error.
    p = read_all("$QV ELT V = %{ x = 1; y", directive_elt);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].second, " x = 1; y");
}

TEST(DirectiveText, QuotedNamesAndMalformed) {
    // The second name is written with an escaped quote, which is decoded: the pair is named a"b.
    auto p = read_all("$QV ELT 'my name' = 1 \"a\\\"b\" = 2", directive_elt);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].first, "my name");
    EXPECT_EQ(p[1].first, "a\"b");
    bool ok = true;
    p = read_all("$QV WIZ NAME='n' DESC='d' = 1 = 2", directive_wiz, &ok);
    EXPECT_TRUE(ok);
    // A 7 cannot begin a name, so "7 = 1" opens no second assignment and the whole text makes one
    // pair.
    p = read_all("$QV WIZ NAME='n' 7 = 1", directive_wiz, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p.size(), 1u);
    p = read_all("$QV WIZ A=1 B", directive_wiz, &ok);
    EXPECT_TRUE(ok);
    p = read_all("$QV WIZ = 1", directive_wiz, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(p.empty());
    // The quote is never closed and the text ends on a backslash with nothing after it to escape.
    // That is malformed, not a name.
    p = read_all("$QV ELT 'unterminated\\", directive_elt, &ok);
    EXPECT_FALSE(ok);
}

TEST(DirectiveText, NameValueForm) {
    directive_text_reader r;
    r.set_text("$QV VAR NAME = total VALUE = a + b");
    ASSERT_EQ(r.read_kind(), directive_var);
    std::string n, v;
    EXPECT_TRUE(r.read_name_value(n, v));
    EXPECT_EQ(n, "total");
    EXPECT_EQ(v, "a + b");
    // Setting a new text starts the same reader afresh. The directive must then open with NAME, in
    // capitals: both "total = a + b" and "name = x" are refused.
    r.set_text("$QV VAR total = a + b");
    ASSERT_EQ(r.read_kind(), directive_var);
    EXPECT_FALSE(r.read_name_value(n, v));
    r.set_text("$QV VAR name = x VALUE = 1");
    ASSERT_EQ(r.read_kind(), directive_var);
    EXPECT_FALSE(r.read_name_value(n, v));
}

TEST(DirectiveText, UnescapeAndPlaceholders) {
    std::string out;
    // Three entities are decoded here: lt, gt and amp. The quot entity stays as it is, and so does
    // an amp without its semicolon.
    html_unescape("a &lt; b &amp;&amp; c &gt; d &quot;x&quot; &amp", out);
    EXPECT_EQ(out, "a < b && c > d &quot;x&quot; &amp");
    // One pass: what a decoded entity leaves is not decoded again.
    html_unescape("&amp;lt; &amp;amp;gt; &&lt;", out);
    EXPECT_EQ(out, "&lt; &amp;gt; &<");

    // The transparent comparison lets find take a string_view without building a string for it.
    std::map<std::string, std::string, std::less<>> params{{"W", "5"}};
    auto lookup = [&](std::string_view name) -> const std::string* {
        auto it = params.find(name);
        return it == params.end() ? nullptr : &it->second;
    };
    // One replacement is enough for true, and the unknown {$X} is copied unchanged.
    EXPECT_TRUE(substitute_placeholders("{$W}*2 {$X} '{$W}'", lookup, out));
    EXPECT_EQ(out, "5*2 {$X} '5'");
    // When nothing is replaced the output is not written, so a caller must go on with its own
    // input in that case.
    out = "untouched";
    EXPECT_FALSE(substitute_placeholders("{W} {$W", lookup, out));
    EXPECT_EQ(out, "untouched");
    std::string text = "x{$W}";
    substitute_parameters(text, lookup);
    EXPECT_EQ(text, "x5");
}
}  // namespace
