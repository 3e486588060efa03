/*
 * Checks the scanner and the keyword table it relies on. A table of short texts goes through
 * scan_all, which feeds each one to a fresh evl_compile_context and collects token codes until one
 * is zero or below. Further tests drive a context by hand, with set_text before the first
 * next_token, to look at the state it keeps between calls: token bounds, line number and the end
 * of the text. The last tests call the keyword hash and lookup directly, without a scanner.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "front_test_util.h"
#include "lang/evl_keywords.h"

namespace {

// Scanning stops at an error code just as it does at the end, so in the table below these codes
// can only come last.
constexpr int NUM_ERR = EVL_SCAN_NUMBER_ERROR;
constexpr int STR_ERR = EVL_SCAN_STRING_ERROR;

// The codes include the final 0 or error code. Token values are not compared, only their kinds.
struct scan_case {
    std::string text;
    std::vector<int> codes;
};

const scan_case scan_cases[] = {
        // Blanks and comments only.
        scan_case{"", {0}}, scan_case{" \t\r\n // line\n /* block\n */ ", {0}},
        scan_case{"1 // comment at the end", {TOK_INT, 0}}, scan_case{"1 /* unterminated 2 3", {TOK_INT, 0}},
        scan_case{"/*/ 1", {0}}, scan_case{"1/**/2", {TOK_INT, TOK_INT, 0}},
        scan_case{"1 /2", {TOK_INT, '/', TOK_INT, 0}},
        // Operators.
        scan_case{"a<=b", {TOK_IDENT, TOK_LE, TOK_IDENT, 0}},
        scan_case{"a<<b", {TOK_IDENT, TOK_SHL, TOK_IDENT, 0}},
        scan_case{"a=<b", {TOK_IDENT, TOK_ASSIGN, TOK_LT, TOK_IDENT, 0}},
        scan_case{"a>>b>=c>d", {TOK_IDENT, TOK_SHR, TOK_IDENT, TOK_GE, TOK_IDENT, TOK_GT, TOK_IDENT, 0}},
        scan_case{"a==b!=c!d~e", {TOK_IDENT, TOK_EQ, TOK_IDENT, TOK_NE, TOK_IDENT, '!', TOK_IDENT, TOK_INV, TOK_IDENT, 0}},
        scan_case{"<", {TOK_LT, 0}}, scan_case{"!", {'!', 0}},
        scan_case{"()[],;@+-*/%&|^", {'(', ')', '[', ']', ',', ';', '@', '+', '-', '*', '/', '%', '&', '|', '^', 0}},
        // Stray bytes are tokens of their own, high bytes included.
        scan_case{". { } # $ : ?", {'.', '{', '}', '#', '$', ':', '?', 0}},
        scan_case{"\x80\xff\f\v", {0x80, 0xff, '\f', '\v', 0}}, scan_case{"a\xe9", {TOK_IDENT, 0xe9, 0}},
        // Keywords are lower case, whole words.
        scan_case{"iffy IF if And and", {TOK_IDENT, TOK_IDENT, TOK_IF, TOK_IDENT, TOK_AND, 0}},
        scan_case{"or for else while to continue break return do not then var",
                  {TOK_OR, TOK_FOR, TOK_ELSE, TOK_WHILE, TOK_TO, TOK_CONTINUE, TOK_BREAK, TOK_RETURN, TOK_DO, TOK_NOT,
                   TOK_THEN, TOK_VAR, 0}},
        scan_case{"_x x_1 if2", {TOK_IDENT, TOK_IDENT, TOK_IDENT, 0}},
        // Hexadecimal numbers.
        scan_case{"0x1F", {TOK_INT, 0}}, scan_case{"0XaB", {TOK_INT, 0}}, scan_case{"0x", {NUM_ERR}},
        scan_case{"0x1G", {NUM_ERR}}, scan_case{"0x1F|3", {TOK_INT, '|', TOK_INT, 0}},
        scan_case{"0x1F_", {TOK_INT, TOK_IDENT, 0}},
        // Decimal numbers.
        scan_case{"12 012 09", {TOK_INT, TOK_INT, TOK_INT, 0}},
        scan_case{"1.5 1. .5 1e5 1E-5 1.5e10 1e100", {TOK_REAL, TOK_REAL, TOK_REAL, TOK_REAL, TOK_REAL, TOK_REAL, TOK_REAL, 0}},
        scan_case{"1e+5", {NUM_ERR}}, scan_case{"1e", {NUM_ERR}}, scan_case{"1e-", {NUM_ERR}},
        scan_case{"1.2.3", {NUM_ERR}}, scan_case{"12abc", {NUM_ERR}}, scan_case{"1.5x", {NUM_ERR}},
        scan_case{"1e5e", {NUM_ERR}}, scan_case{"12_a", {TOK_INT, TOK_IDENT, 0}},
        scan_case{". 5", {'.', TOK_INT, 0}}, scan_case{"1.+2", {TOK_REAL, '+', TOK_INT, 0}},
        // Strings.
        scan_case{"'a\\'b\\\\'", {TOK_STRING, 0}}, scan_case{"\"it's\"", {TOK_STRING, 0}},
        scan_case{"'a\\\nb'", {TOK_STRING, 0}}, scan_case{"'\x80\xff'", {TOK_STRING, 0}},
        scan_case{"'a\tb'", {STR_ERR}}, scan_case{"'a\nb'", {STR_ERR}}, scan_case{"'abc", {STR_ERR}},
        scan_case{"'abc\\", {STR_ERR}}, scan_case{"'abc\"", {STR_ERR}},
};

TEST(Lexer, GivesTokenCodes) {
    for (const scan_case& c : scan_cases) EXPECT_EQ(scan_all(c.text), c.codes) << "text: " << c.text;
}

TEST(Lexer, NulByteEndsTheProgram) {
    // The array holds '1', blank, NUL, blank, '2'. The length 5 is passed by hand because strlen
    // would stop at 2.
    const char text[] = "1 \0 2";
    evl_compile_context ctx;
    ctx.set_text(text, 5);
    EXPECT_EQ(ctx.next_token(), TOK_INT);
    EXPECT_EQ(ctx.next_token(), TOK_END);
    // The end token starts on the NUL itself, at offset 2. The scanner does not step over it, so
    // the next call answers the end again and never reaches the '2'.
    EXPECT_EQ(ctx.token_start - ctx.text_start, 2);
    EXPECT_EQ(ctx.next_token(), TOK_END);
}

TEST(Lexer, ScansOnlyItsLengthAndSetsTokenBounds) {
    // The text is not terminated where the scan must stop.
    const char text[] = "abc<=12xyz";
    evl_compile_context ctx;
    // Seven bytes cover "abc" (3), "<=" (2) and "12" (2). A scanner that looked one byte further
    // would meet the 'x' and report a number error, as it does for "12abc".
    ctx.set_text(text, 7);
    EXPECT_EQ(ctx.next_token(), TOK_IDENT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.token_start), ctx.token_end - ctx.token_start), "abc");
    EXPECT_EQ(ctx.next_token(), TOK_LE);
    // token_end points one past the last byte, so the difference is the token's length.
    EXPECT_EQ(ctx.token_end - ctx.token_start, 2);
    EXPECT_EQ(ctx.next_token(), TOK_INT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.token_start), ctx.token_end - ctx.token_start), "12");
    EXPECT_EQ(ctx.next_token(), TOK_END);

    ctx.set_text("'ab'", 3);  // the closing quote lies beyond the length
    EXPECT_EQ(ctx.next_token(), EVL_SCAN_STRING_ERROR);
    // Only the "0" is in range, which is a complete integer. Reading the 'x' beyond it would turn
    // this into the incomplete "0x", an error. The same context is usable again after the string
    // error above.
    ctx.set_text("0x", 1);
    EXPECT_EQ(ctx.next_token(), TOK_INT);
}

TEST(Lexer, CountsLineFeedsInBlanksAndComments) {
    const std::string text = "a\n\n  b // x\n/* \n\n */ c 'd\\\ne' f";
    evl_compile_context ctx;
    ctx.set_text(text.data(), static_cast<int>(text.size()));
    std::vector<int> lines;
    while (ctx.next_token() > 0) lines.push_back(ctx.line);
    // A line feed escaped inside a string is not counted.
    EXPECT_EQ(lines, (std::vector<int>{1, 3, 6, 6, 6}));
    // Resetting restores the line count without another set_text.
    ctx.reset_scanner();
    EXPECT_EQ(ctx.line, 1);
}

TEST(KeywordHash, FindsEveryKeywordInItsSlot) {
    const struct {
        const char* word;
        int token;
        // The slot is the exact hash value expected, so a change to the hash or the table layout
        // has to be matched here.
        unsigned slot;
    } keywords[] = {{"or", TOK_OR, 2},          {"for", TOK_FOR, 3},       {"else", TOK_ELSE, 4},
                    {"while", TOK_WHILE, 5},    {"to", TOK_TO, 7},         {"continue", TOK_CONTINUE, 8},
                    {"break", TOK_BREAK, 10},   {"return", TOK_RETURN, 11}, {"do", TOK_DO, 12},
                    {"not", TOK_NOT, 13},       {"then", TOK_THEN, 14},    {"if", TOK_IF, 17},
                    {"var", TOK_VAR, 18},       {"and", TOK_AND, 23}};
    int filled = 0;
    for (const auto& s : evl_keyword_table)
        if (s.word) ++filled;
    // Together with the loop below, which finds 14 words in 14 different slots, this count shows
    // that the table holds no other word.
    EXPECT_EQ(filled, 14);
    for (const auto& k : keywords) {
        const std::size_t n = std::strlen(k.word);
        EXPECT_EQ(evl_keyword_hash(k.word, n), k.slot) << k.word;
        const evl_keyword_slot* s = evl_keyword_lookup(k.word, n);
        // This has to be an ASSERT, because s is dereferenced below.
        ASSERT_NE(s, nullptr) << k.word;
        EXPECT_EQ(s, &evl_keyword_table[k.slot]);
        EXPECT_EQ(s->token, k.token);
    }
}

TEST(KeywordHash, RejectsNearMisses) {
    // "ro" and "ee" land in the slot of "or".
    for (const char* w : {"ro", "ee", "dd", "iff", "If", "fo", "forr", "o", "an", "var_", "continu", "continues",
                          "breakk", "whilee", "IF", "AND", "thenn", "\xe9if", "i\xe9"}) {
        // The words miss by one letter, by case or by order, and some share a slot with a keyword,
        // so the lookup must compare the text and not trust the hash. The last two put a byte
        // above 0x7f first and last, where a signed char would be negative.
        EXPECT_EQ(evl_keyword_lookup(w, std::strlen(w)), nullptr) << w;
    }
    EXPECT_EQ(evl_keyword_hash("ro", 2), 2u);
    // A hash can lie well above 23, the highest slot a keyword uses.
    EXPECT_EQ(evl_keyword_hash("x", 1), 49u);
    // An empty word has no first or last byte to look at and must still be answered with null.
    EXPECT_EQ(evl_keyword_lookup("", 0), nullptr);
    // A keyword inside a longer text is matched by its length only.
    EXPECT_NE(evl_keyword_lookup("forward", 3), nullptr);
}

}  // namespace
