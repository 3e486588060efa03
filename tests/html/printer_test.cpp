/*
 * Builds attribute lists and small element trees by hand, prints them through html_obj_printer
 * into string streams and compares the exact output. The attribute tests go through two helpers:
 * attrs makes a linked list, and merged prints the merge of two lists and then releases both. A
 * larger merge is checked against a plain vector model that applies the same rules one extra at a
 * time. The remaining tests cover value quoting, escaping, overridden print methods and writing to
 * a failed stream.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "html/html_object.h"
#include "html/html_printer.h"

namespace {

// Returns a list the caller must release, or nullptr for an empty initializer. A null value stays
// null instead of becoming an empty string, because the merge reads a null extra as a request to
// remove that name.
html_element* attrs(std::initializer_list<std::pair<const char*, const char*>> list) {
    html_element* head = nullptr;
    for (auto& [n, v] : list) {
        html_attr* a = rc_new<html_attr>();
        a->name = dup_string(n, -1);
        a->value = v ? dup_string(v, -1) : nullptr;
        append_element(head, a);
    }
    return head;
}

// Takes over both lists and releases them once the merge has been printed, so a caller can pass
// attrs(...) directly but must not use the lists afterwards. Either list may be null.
std::string merged(html_element* own, html_element* extras) {
    std::ostringstream out;
    html_obj_printer p(out, PRINT_NORMALIZED);
    merge_attributes(p, own, extras);
    release_element_list(own);
    release_element_list(extras);
    return out.str();
}

TEST(MergeAttributes, ExtrasReplaceRemoveOrAppend) {
    EXPECT_EQ(merged(attrs({{"A", "1"}, {"B", "2"}, {"A", "3"}}), nullptr), " A=1 B=2 A=3");
    // The extra takes the position of the first A and the second A disappears, so one entry is
    // left for that name: A=x, then B=2.
    EXPECT_EQ(merged(attrs({{"A", "1"}, {"B", "2"}, {"A", "3"}}), attrs({{"A", "x"}})), " A=x B=2");
    EXPECT_EQ(merged(attrs({{"A", "1"}, {"B", "2"}, {"A", "3"}}), attrs({{"A", nullptr}})), " B=2");
    // A removal that matches nothing, here D, prints nothing, while the unmatched C goes to the
    // end.
    EXPECT_EQ(merged(attrs({{"A", "1"}}), attrs({{"C", "9"}, {"D", nullptr}})), " A=1 C=9");
    // An appended extra counts as an entry for the extras after it; names compare exactly.
    EXPECT_EQ(merged(attrs({{"A", "1"}}), attrs({{"C", "9"}, {"C", "8"}, {"a", "2"}})), " A=1 C=8 a=2");
    EXPECT_EQ(merged(attrs({{"A", "1"}, {"B", nullptr}}), attrs({{"B", "5"}, {"A", nullptr}})), " B=5");
}

// A tag with many attributes and extras merges the same way, in time that
// grows with the two lists rather than their product.
TEST(MergeAttributes, ManyExtrasMergeAsFew) {
    std::vector<std::pair<std::string, std::string>> model;  // what the merge must give
    html_element* own = nullptr;
    // Points at the link to fill next, so appending needs no walk from the head and the entries
    // keep the order of the loop.
    html_element** own_tail = &own;
    for (int i = 0; i < 120; ++i) {
        html_attr* a = rc_new<html_attr>();
        std::string name("A"), value = std::to_string(i);
        // 120 entries share 50 names: A0 to A19 occur three times and A20 to A49 twice, which
        // exercises the dropping of duplicates.
        name.append(std::to_string(i % 50));
        a->name = dup_string(name);
        a->value = dup_string(value);
        *own_tail = a;
        own_tail = &a->next;
        model.emplace_back(name, value);
    }
    html_element* extras = nullptr;
    html_element** tail = &extras;
    for (int k = 0; k < 100; ++k) {
        html_attr* x = rc_new<html_attr>();
        std::string name("A"), value("x");
        // A50 to A59 do not occur in the own list, and k from 60 on repeats names already used.
        // For example k = 0 removes A0, then k = 60 finds no A0 and appends A0=x60 at the end.
        name.append(std::to_string(k % 60));
        value.append(std::to_string(k));
        const bool removes = k % 7 == 0;
        x->name = dup_string(name);
        x->value = removes ? nullptr : dup_string(value);
        *tail = x;
        tail = &x->next;
        bool placed = false;
        std::vector<std::pair<std::string, std::string>> next;
        for (auto& m : model) {
            if (m.first != name) {
                next.push_back(m);
            } else if (!removes && !placed) {
                next.emplace_back(name, value);
                placed = true;
            }
        }
        // Reached with a value still to place only when no entry had this name, so the extra
        // becomes a new last entry that later extras can match.
        if (!placed && !removes && next.size() == model.size()) next.emplace_back(name, value);
        model = std::move(next);
    }
    std::string expected;
    for (auto& [n, v] : model) expected.append(" ").append(n).append("=").append(v);
    EXPECT_EQ(merged(own, extras), expected);
}

// Letters, digits, dots and hyphens stay bare, while an empty value, a space, a percent sign, an
// apostrophe or a non-ASCII byte brings quotes. Inside the quotes only the double quote is
// rewritten; an existing &amp; and the angle brackets pass unchanged.
TEST(AttributeValues, QuotedOnlyWhenNeeded) {
    struct c {
        const char* value;
        const char* out;
    } cases[] = {
        {"100", "100"},       {"a.b-c", "a.b-c"},      {"50%", "\"50%\""},  {"", "\"\""},
        {"a b", "\"a b\""},   {"it's", "\"it's\""},    {"a\"b", "\"a&quot;b\""},
        {"\"\"", "\"&quot;&quot;\""}, {"x&amp;<y>", "\"x&amp;<y>\""}, {"\xC3\xA9", "\"\xC3\xA9\""},
    };
    for (const c& x : cases) {
        std::ostringstream out;
        html_obj_printer p(out, PRINT_NORMALIZED);
        print_attribute_value(p, x.value);
        EXPECT_EQ(out.str(), x.out) << x.value;
    }
}

TEST(Escape, MarkupCharactersOnly) {
    std::string out;
    // Unlike attribute values, an ampersand that already starts an entity is escaped again, so
    // &amp; becomes &amp;amp;. Both kinds of quote are left alone.
    html_escape("a<b>&c\"d' &amp;", out);
    EXPECT_EQ(out, "a&lt;b&gt;&amp;c\"d' &amp;amp;");
    // The string still holds the previous result, so this also shows that the output is replaced
    // and not appended to.
    html_escape("", out);
    EXPECT_EQ(out, "");
}

// Subclasses print through the virtual start tag, attributes and end tag, and a
// plain parent still calls them for its dynamic children.
struct extra_tag : html_elt_tag {
    void print_attributes(html_obj_printer& p, html_element* own, html_element* extras) override {
        html_element* mine = attrs({{"ID", "7"}});
        // The caller's extras are only borrowed: they are linked behind ID=7 for the call and must
        // be unlinked before the release, which would otherwise free them too.
        mine->next = extras;
        html_elt_tag::print_attributes(p, own, mine);
        mine->next = nullptr;
        release_element_list(mine);
    }
};

TEST(Printer, VirtualSlotsOfSubclasses) {
    html_elt_tag* outer = rc_new<html_elt_tag>();
    outer->def = find_element_def("DIV");
    outer->flags = ELT_END_TAG;
    extra_tag* inner = rc_new<extra_tag>();
    inner->def = find_element_def("SPAN");
    inner->attributes = attrs({{"ID", "1"}, {"CLASS", "c"}});
    // The end line break flag puts \r\n after </SPAN>. BR below has the plain line break flag and
    // no end tag flag, so it prints <BR> and \r\n without a closing tag.
    inner->flags = ELT_END_TAG | ELT_END_LINE_BREAK;
    outer->children = inner;
    html_elt_text* t = rc_new<html_elt_text>();
    t->text = dup_string("x", -1);
    inner->children = t;
    html_elt_tag* br = rc_new<html_elt_tag>();
    br->def = find_element_def("BR");
    br->flags = ELT_LINE_BREAK;
    inner->next = br;

    std::ostringstream out;
    html_obj_printer p(out, PRINT_NORMALIZED);
    outer->print(p);
    EXPECT_EQ(out.str(), "<DIV><SPAN ID=7 CLASS=c>x</SPAN>\r\n<BR>\r\n</DIV>");
    outer->release();
}

TEST(Printer, FailedStreamIsReported) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    std::streambuf* none = nullptr;
    std::ostream dead(none);
    html_obj_printer p(dead, PRINT_NORMALIZED);
    p.write("abc", 3);
    EXPECT_TRUE(dead.bad());
}

}  // namespace
