/*
 * Checks what lies under the printed page: the element table and its lookups, the attribute list,
 * and the lifetime of definitions made for unknown tags. The attribute tests build their lists by
 * hand, while the definition and nesting tests parse whole pages and then look at the tree, the
 * reference counts or the printed size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "html/html_object.h"
#include "html/html_parser.h"
#include "tests/html/helpers.h"

namespace {

// Strict order makes the names unique, and each must be found at its own index. The lookup
// compares exactly, so "meta" and "TD " miss. XMP is the last entry at 92, so 93 gives null.
TEST(ElementTable, SortedAndFoundByExactName) {
    for (int i = 0; i < html_element_count; ++i) {
        EXPECT_EQ(find_element_def_index(html_element_table[i].name), i) << html_element_table[i].name;
        if (i) {
            EXPECT_LT(std::strcmp(html_element_table[i - 1].name, html_element_table[i].name), 0);
        }
    }
    EXPECT_EQ(find_element_def_index("META"), 57);
    EXPECT_EQ(find_element_def_index("A"), 0);
    EXPECT_EQ(find_element_def_index("XMP"), 92);
    for (const char* missing : {"meta", "", "ZZ", "TD ", "AA", "XMPP"}) EXPECT_EQ(find_element_def_index(missing), -1);
    EXPECT_EQ(element_def_at(93), nullptr);
    EXPECT_EQ(element_def_at(-1), nullptr);
    EXPECT_EQ(element_def_at(57), find_element_def("META"));
}

TEST(ElementTable, FlagsAndMasks) {
    struct row {
        const char* name;
        std::int32_t flags, mask;
    } rows[] = {
        {"A", DEF_INLINE, DEF_INLINE},
        {"TEXTAREA", DEF_INLINE, 0},
        {"BR", DEF_EMPTY | DEF_INLINE, 0},
        {"OBJECT", DEF_INLINE | DEF_HEAD, 0},
        {"SCRIPT", DEF_RAW | DEF_INLINE | DEF_HEAD, 0},
        {"P", DEF_BLOCK, DEF_INLINE},
        {"TABLE", DEF_BLOCK, 0},
        {"HR", DEF_EMPTY | DEF_BLOCK, 0},
        {"ISINDEX", DEF_EMPTY | DEF_BLOCK | DEF_HEAD, 0},
        {"XMP", DEF_RAW | DEF_BLOCK, 0},
        {"TITLE", DEF_HEAD, 0},
        {"STYLE", DEF_RAW | DEF_HEAD, 0},
        {"META", DEF_EMPTY | DEF_HEAD, 0},
        {"PARAM", DEF_EMPTY, 0},
        {"COL", DEF_EMPTY | DEF_COL, 0},
        {"TR", DEF_ROW, DEF_CELL},
        {"TH", DEF_CELL, DEF_INLINE | DEF_BLOCK},
        {"TFOOT", 0, DEF_ROW},
        {"COLGROUP", 0, DEF_COL},
        {"LI", 0, DEF_INLINE | DEF_BLOCK},
        {"DT", 0, DEF_INLINE},
        {"TBODY", 0, 0},
    };
    // Flags and mask are compared whole, so a bit too many fails as a missing one does.
    for (const row& r : rows) {
        const html_elt_def* def = find_element_def(r.name);
        ASSERT_NE(def, nullptr) << r.name;
        EXPECT_EQ(def->flags, r.flags) << r.name;
        EXPECT_EQ(def->mask, r.mask) << r.name;
    }
}

// A null value leaves out the "=", which tells it from an empty one.
std::string attr_text(html_element* list) {
    std::string s;
    for (html_element* e = list; e; e = e->next) {
        html_attr* a = as_attr(e);
        s += a->name;
        if (a->value) s += std::string("=") + a->value;
        s += ';';
    }
    return s;
}

html_attr* new_attr(const char* name, const char* value) {
    html_attr* a = rc_new<html_attr>();
    a->name = dup_string(name, -1);
    a->value = value ? dup_string(value, -1) : nullptr;
    return a;
}

TEST(Attributes, SetKeepsFirstPlaceAndDropsDuplicates) {
    html_element* list = nullptr;
    for (const char* n : {"A", "X", "B", "X", "X"}) append_element(list, new_attr(n, "old"));
    // The three X become one, at the place of the first.
    set_attribute(list, "X", "new");
    EXPECT_EQ(attr_text(list), "A=old;X=new;B=old;");
    set_attribute(list, "C", nullptr);
    set_attribute_int(list, "D", -12);
    EXPECT_EQ(attr_text(list), "A=old;X=new;B=old;C;D=-12;");
    // A null value takes the old value away but keeps the attribute and its place; get_attribute
    // then gives null, just as for a missing name.
    set_attribute(list, "A", nullptr);
    EXPECT_EQ(attr_text(list), "A;X=new;B=old;C;D=-12;");
    // Names compare exactly.
    EXPECT_EQ(get_attribute(list, "x"), nullptr);
    EXPECT_STREQ(get_attribute(list, "X"), "new");
    EXPECT_EQ(get_attribute(list, "A"), nullptr);  // without a value
    EXPECT_EQ(get_attribute(list, "Q"), nullptr);  // missing
    // find_attribute moves the pointer it is given to the attribute it finds, so a copy is passed:
    // list must stay at the head for the release.
    html_element* cursor = list;
    EXPECT_EQ(find_attribute(cursor, "B"), cursor);
    EXPECT_STREQ(as_attr(cursor)->name, "B");
    release_element_list(list);
    EXPECT_EQ(list, nullptr);
}

TEST(Attributes, DupStringCopiesLengthBytes) {
    char* p = dup_string("abcdef", 3);
    EXPECT_STREQ(p, "abc");
    std::free(p);
    p = dup_string("abc", -1);
    EXPECT_STREQ(p, "abc");
    std::free(p);
}

// Unknown tags share one counted definition per parse, which outlives the document
// while an element refers to it.
TEST(DynamicDefinitions, SharedWithinAParseAndCounted) {
    rc_ptr<html_document> doc = rc_make<html_document>();
    std::string in = "<HTML><BODY><FOO>a</FOO><foo X=1>b</foo></BODY></HTML>";
    ASSERT_TRUE(doc->parse(in.data(), in.size()));
    html_elt_tag* first = as_tag(doc->body->children);
    html_elt_tag* second = as_tag(first->next);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->def, second->def);
    EXPECT_TRUE(is_dynamic_def(first->def));
    EXPECT_STREQ(first->def->name, "FOO");
    EXPECT_EQ(first->def->mask, 0);
    EXPECT_TRUE(first->flags & ELT_END_TAG);
    EXPECT_TRUE(second->flags & ELT_END_TAG);
    auto* dyn = static_cast<const html_elt_def_dynamic*>(first->def);
    EXPECT_EQ(dyn->ref_count(), 2);  // the two tags; both end tags were consumed

    // Keeps the second tag alive past clear(), and through it the definition dyn points to: the
    // count falls from 2 to 1, not to 0.
    rc_ptr<html_elt_tag> keep = rc_ptr<html_elt_tag>::share(second);
    doc->clear();
    EXPECT_EQ(doc->elements, nullptr);
    EXPECT_EQ(dyn->ref_count(), 1);
    EXPECT_STREQ(keep->def->name, "FOO");

    // A new parse makes a new definition.
    ASSERT_TRUE(doc->parse(in.data(), in.size()));
    // The old definition is still held by keep, so the new one can't land at the same address and
    // look equal by chance.
    EXPECT_NE(as_tag(doc->body->children)->def, keep->def);
}

// Tens of thousands of nested tags: building, normalizing, printing and releasing
// take no call depth per level.
TEST(DeepNesting, BuildPrintReleaseWithoutRecursion) {
    const int depth = 200000;
    std::string in = "<HTML><BODY>";
    // One level in 1000 is a BODY, 200 in all, which leaves 199800 DIV.
    for (int i = 0; i < depth; ++i) in += i % 1000 == 500 ? "<BODY>" : "<DIV>";
    in += "x";
    std::string out = round_trip(in);
    ASSERT_NE(out, "!");
    // The page's own BODY starts at 23, so a search from 30 sees only inner ones.
    EXPECT_EQ(out.find("<BODY>", 30), std::string::npos);  // inner BODY tags dissolved
    // Each DIV takes 5 bytes to open and 8 to close, since its missing end tag is written with CR
    // LF; the x adds 1, and the BODY and HTML end tags 9 each.
    EXPECT_EQ(out.size(), std::string("<HTML><HEAD>\r\n</HEAD>\r\n<BODY>").size() + (depth - 200) * 5 + 1 +
                              (depth - 200) * 8 + 9 + 9);

    rc_ptr<html_document> doc = rc_make<html_document>();
    ASSERT_TRUE(doc->parse(in.data(), in.size()));
    doc.reset();  // release of the whole tree
}

}  // namespace
