// Directive comments read into property lists, and the wizard.
#include <gtest/gtest.h>

#include <string>

#include "html/html_object.h"
#include "html/html_printer.h"
#include "template/htdoc_directive.h"
#include "template/htdoc_wizard.h"

namespace {
// An element list of comments (and a P between them) as a parser would give.
class comment_list {
public:
    // The string "<P>" stands for a paragraph tag, and any other string becomes a comment element
    // with that text. Elements are appended one by one, so the list keeps the order of the
    // arguments, which the expectations on left() depend on.
    explicit comment_list(std::initializer_list<const char*> texts) {
        for (const char* t : texts) {
            html_element* e;
            if (std::string(t) == "<P>") {
                auto* p = rc_new<html_elt_tag>();
                // The tag's definition is an entry of the shared element table, not a copy.
                p->def = &html_element_table[HTML_DEF_P];
                e = p;
            } else {
                auto* c = rc_new<html_elt_comment>();
                c->text = dup_string(t);
                e = c;
            }
            append_element(list, e);
        }
    }
    // The readers get the list head itself and may take the first element out, so this releases
    // just what they have left behind.
    ~comment_list() { release_element_list(list); }
    // The comments left in the list.
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        // An element that is not a comment is shown as "<P>", the same marker the constructor
        // takes, so the result compares directly with a list of input strings.
        for (html_element* e = list; e; e = e->next)
            out.push_back(e->kind() == html_kind::comment ? static_cast<html_elt_comment*>(e)->text : "<P>");
        return out;
    }
    html_element* list = nullptr;
};

// Flattens a property list into one string to compare. A plus means that the value compiled to a
// body and a minus that it did not, with the kept source text in brackets: REPEAT = 3 gives
// "REPEAT+[3];".
std::string names(const directive_property_list& l) {
    std::string s;
    for (const auto& f : l) s += f->name + (f->body ? "+" : "-") + "[" + f->text + "];";
    return s;
}

// The VAR directive is passed over because its kind differs, and the first ELT is taken. REPEAT
// loses the blanks before the next assignment, while the last value keeps its trailing blank: "'a'
// + 1 ".
TEST(Directive, ReadDirectiveTakesTheFirstOfItsKindAndRemovesIt) {
    comment_list c{"note", "$QV VAR NAME=v VALUE=1", "$QV ELT REPEAT = 3  VALUE = 'a' + 1 ", "$QV ELT X=1"};
    directive_property_list out;
    EXPECT_TRUE(read_directive(directive_elt, c.list, out, directive_keep_text, nullptr));
    EXPECT_EQ(names(out), "REPEAT+[3];VALUE+['a' + 1 ];");
    EXPECT_EQ(c.left(), (std::vector<std::string>{"note", "$QV VAR NAME=v VALUE=1", "$QV ELT X=1"}));

    // The same output list is used again and holds X alone afterwards, so a read replaces earlier
    // contents. Without kept text the brackets are empty, but the body is still compiled.
    EXPECT_TRUE(read_directive(directive_elt, c.list, out, directive_no_text, nullptr));
    EXPECT_EQ(names(out), "X+[];");
    // With no ELT left the answer is false, and the output list is emptied all the same, so no
    // stale property survives a failed search.
    EXPECT_FALSE(read_directive(directive_elt, c.list, out, directive_no_text, nullptr));
    EXPECT_TRUE(out.empty());
}

TEST(Directive, ValuesAndMalformedAssignments) {
    const struct {
        const char* text;
        bool ok;
        const char* props;
    } cases[] = {
        // A plain value ends before a name followed by "="; neither part compiles.
        {"$QV ELT V=ARGS == 1", true, "V-[];ARGS-[= 1];"},
        {"$QV ELT V=%{ARGS == 1}%", true, "V+[ARGS == 1];"},
        {"$QV ELT V=%{ '}%' }% W=2", true, "V+[ '}%' ];W+[2];"},
        {"$QV ELT V=%{ 1 + 2", true, "V+[ 1 + 2];"},
        {"$QV ELT 'quoted name'=1", true, "quoted name+[1];"},
        {"$QV ELT V=(1", true, "V-[(1];"},
        {"$QV ELT V=1 W", true, "V-[1 W];"},
        // After a block the next part must be a name with "=".
        {"$QV ELT V=%{1}% 5", false, "V+[1];"},
        {"$QV ELT =1", false, ""},
        {"$QV ELT", true, ""},
        // Entities: one pass, only these three.
        {"$QV ELT V='&lt;&amp;lt;&quot;&gt;'", true, "V+['<&lt;&quot;>'];"},
    };
    // The answer concerns the form of the assignments, not whether the values compile: "V=(1"
    // reads as true with no body. Where an assignment is malformed, the properties before it stay
    // in the list, as V does in "V=%{1}% 5".
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        comment_list c{t.text};
        directive_property_list out;
        EXPECT_EQ(read_directive(directive_elt, c.list, out, directive_keep_text, nullptr), t.ok);
        EXPECT_EQ(names(out), t.props);
        EXPECT_TRUE(c.left().empty());  // removed whatever the answer
    }
}

// The near misses are a longer kind word, a leading blank, two blanks before the kind, no blank at
// all and a dot after the kind. None is recognised, so none is removed and all five remain.
TEST(Directive, NotDirectivesStay) {
    comment_list c{"$QV VARX NAME=a VALUE=1", " $QV VAR NAME=a VALUE=1", "$QV  ELT", "$QVVAR", "$QV VAR.x"};
    directive_property_list out;
    read_named_directives(directive_var, c.list, out, directive_no_text, nullptr);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(read_directive(directive_elt, c.list, out, directive_no_text, nullptr));
    EXPECT_EQ(c.left().size(), 5u);
}

// Four of the five elements are VAR directives, and two give a property. The form without NAME and
// the one with VALUE before NAME add nothing, and a second NAME and VALUE pair in one directive is
// ignored. All four are removed even so, which leaves the P.
TEST(Directive, NamedDirectivesReadOneFormEach) {
    comment_list c{"$QV VAR NAME=total VALUE=ARGS + 1", "$QV VAR total = ARGS + 1", "<P>",
                   "$QV VAR NAME='two words' VALUE=1 NAME=x VALUE=2", "$QV VAR VALUE=1 NAME=y"};
    directive_property_list out;
    read_named_directives(directive_var, c.list, out, directive_keep_text, nullptr);
    EXPECT_EQ(names(out), "total+[ARGS + 1];two words+[1];");
    EXPECT_EQ(c.left(), (std::vector<std::string>{"<P>"}));
}

TEST(Directive, PlaceholdersSubstituteBeforeReading) {
    directive_parameter_list params;
    // The parameters carry a name and a text and no compiled body, since substitution works on the
    // source text before anything is compiled.
    for (auto [n, t] : {std::pair{"W", "5"}, {"NAME", "computed"}, {"Q", "in quotes"}}) {
        auto f = evl_user_function::make();
        f->name = n;
        f->text = t;
        params.push_back(f);
    }
    // A placeholder may stand in a value, in a property name or inside quotes. {$W}*2 becomes 5*2
    // and then compiles. The unknown {$X} and the unclosed {$W stay as written, so U has text but
    // no body.
    comment_list c{"$QV ELT V={$W}*2 {$NAME}='{$Q}' U={$X}+{$W", "{$NAME}"};
    directive_property_list out;
    EXPECT_TRUE(read_directive(directive_elt, c.list, out, directive_keep_text, &params));
    EXPECT_EQ(names(out), "V+[5*2];computed+['in quotes'];U-[{$X}+{$W];");
    std::string s;
    // The answer tells whether something was replaced. An opening without its closing brace does
    // not count as a placeholder.
    EXPECT_FALSE(substitute_placeholders("no placeholder {$ here", [](std::string_view) { return nullptr; }, s));
}

// Text is not kept here, so the values have to come from the compiled bodies. A number with a
// minus sign passes as a literal, but the sum 1+1 is refused, as is a value that did not compile.
TEST(Directive, PropertyValuesAreLiteralsOnly) {
    comment_list c{"$QV DOC PRJ='plant.prj' N=5 NEG=-2.5 E=1+1 BAD=(1 S=\"x\" prj='lower' PRJ='second'"};
    directive_property_list props;
    ASSERT_TRUE(read_directive(directive_doc, c.list, props, directive_no_text, nullptr));
    std::string text;
    anyval v;
    // The answer is the property's position in the list, or -1. PRJ stands at 0 and again at 7,
    // and the first one wins.
    EXPECT_EQ(directive_property(props, "PRJ", text), 0);
    EXPECT_EQ(text, "plant.prj");
    // N is there but holds a number, so reading it as text fails and also clears the "plant.prj"
    // left from the call before.
    EXPECT_EQ(directive_property(props, "N", text), -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(directive_property_value(props, "N", v), 1);
    EXPECT_EQ(anyval_type_of(v), anyval_type_int);
    EXPECT_EQ(directive_property_value(props, "NEG", v), 2);
    EXPECT_EQ(directive_property_value(props, "E", v), -1);
    EXPECT_EQ(directive_property_value(props, "BAD", v), -1);
    // A failed read leaves the value empty, not at the -2.5 read earlier.
    EXPECT_FALSE(v);
    EXPECT_EQ(directive_property(props, "S", text), 5);
    // Names are compared with their case: "Prj" matches neither PRJ nor prj.
    EXPECT_EQ(directive_property(props, "Prj", text), -1);
}

// W and L become parameters. The WPARM without a NAME is dropped and reading goes on, whereas the
// junk after M's block ends it. M itself is removed by then, so N is the one comment left.
TEST(Wizard, ReadsParametersUntilAMalformedOne) {
    comment_list c{"$QV WIZ CLSID='{1}' DESC='d'",
                   "$QV WPARM NAME='W' VALUE=2 * 3 DESC='w' TYPE='int' PROMPT='?'",
                   "$QV WPARM VALUE=1",
                   "$QV WPARM NAME='L' VALUE='text'",
                   "$QV WPARM NAME='M' VALUE=%{1}% junk",
                   "$QV WPARM NAME='N' VALUE=1"};
    htdoc_wizard w;
    w.read(c.list);
    EXPECT_EQ(w.clsid, "{1}");
    // The WIZ directive gives no NAME, so the name is the default.
    EXPECT_EQ(w.name, "Obj");
    EXPECT_EQ(w.desc, "d");
    ASSERT_EQ(w.parameters.size(), 2u);
    EXPECT_EQ(w.parameters[0]->function->name, "W");
    EXPECT_EQ(w.parameters[0]->function->text, "2 * 3");
    // Joins three fields into one check: "w", "int" and "?" make "wint?".
    EXPECT_EQ(w.parameters[0]->desc + w.parameters[0]->type + w.parameters[0]->prompt, "wint?");
    EXPECT_EQ(w.parameters[1]->function->text, "'text'");
    EXPECT_EQ(c.left(), (std::vector<std::string>{"$QV WPARM NAME='N' VALUE=1"}));
}

// The 5 after the block makes the WIZ malformed. It is removed from the list, but the WPARM after
// it is not read and stays.
TEST(Wizard, MalformedWizHasNoParameters) {
    comment_list c{"$QV WIZ NAME='n' DESC=%{'d'}% 5", "$QV WPARM NAME='W' VALUE=5"};
    htdoc_wizard w;
    w.read(c.list);
    EXPECT_TRUE(w.parameters.empty());
    EXPECT_EQ(c.left().size(), 1u);
}
}  // namespace
