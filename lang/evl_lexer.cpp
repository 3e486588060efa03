// The scanner of the compile context.
#include "lang/evl_lexer.h"

#include <array>

#include "lang/evl_compile.h"
#include "lang/evl_keywords.h"

// Cuts the program text into tokens, one per call of next_token. set_text keeps the caller's
// pointer without copying, so the text must stay in place while it is scanned. Each next_token
// starts at cursor, skips blanks and comments, sets token_start and token_end around the token and
// leaves cursor behind it for the next call. What comes back is only a token code or a scan error;
// the token's bytes are left undecoded between the two marks.
static constexpr std::array<unsigned char, 256> make_char_class() {
    std::array<unsigned char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = EVL_CC_DIGIT | EVL_CC_HEX;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = EVL_CC_LETTER;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = EVL_CC_LETTER;
    // Added with |= so that the letter bit stays: 'B' is both letter and hex digit, 'G' only a
    // letter.
    for (int c = 'A'; c <= 'F'; ++c) t[c] |= EVL_CC_HEX;
    for (int c = 'a'; c <= 'f'; ++c) t[c] |= EVL_CC_HEX;
    return t;
}

const std::array<unsigned char, 256> evl_char_class = make_char_class();

void evl_compile_context::reset_scanner() {
    // With all pointers null, next_token finds cursor at text_end and answers TOK_END without
    // reading a byte.
    text_start = cursor = text_end = token_start = token_end = nullptr;
    line = 1;
}

void evl_compile_context::set_text(const char* text, int length) {
    reset_scanner();
    if (!text || length < 0) length = 0;
    // Gives a null text a real address to point at; its length is 0, so the byte itself is never
    // read.
    static const unsigned char empty = 0;
    text_start = text ? reinterpret_cast<const unsigned char*>(text) : &empty;
    text_end = text_start + length;
    cursor = token_start = token_end = text_start;
}

int evl_compile_context::next_token() {
    const unsigned char* p = cursor;
    const unsigned char* const end = text_end;
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
            if (*p == '\n') ++line;
            ++p;
        }
        cursor = token_start = token_end = p;
        if (p >= end || *p == 0) return TOK_END;  // a NUL byte ends the program too
        unsigned char next = p + 1 < end ? p[1] : 0;
        if (*p == '/' && next == '/') {
            p += 2;
            while (p < end && *p != '\n') ++p;
            // The newline is consumed here, out of the blank loop's sight, so it has to be counted
            // here.
            if (p < end) {
                ++line;
                ++p;
            }
            continue;
        }
        if (*p == '/' && next == '*') {
            p += 2;
            for (;;) {
                if (p >= end) break;  // an unterminated comment runs to the end
                if (*p == '*' && p + 1 < end && p[1] == '/') {
                    p += 2;
                    break;
                }
                if (*p == '\n') ++line;
                ++p;
            }
            continue;
        }
        break;
    }

    const unsigned char c = *p;
    const unsigned char next = p + 1 < end ? p[1] : 0;

    if (c == '"' || c == '\'') {
        const unsigned char* q = p + 1;
        for (;;) {
            if (q >= end) {
                cursor = token_end = q;
                return EVL_SCAN_STRING_ERROR;
            }
            if (*q == c) {
                ++q;
                break;
            }
            if (*q == '\\') {
                if (q + 1 >= end) {
                    cursor = token_end = q;
                    return EVL_SCAN_STRING_ERROR;
                }
                // The escaped byte is passed unseen, so "a\"b" is one token of six bytes, quotes
                // included.
                q += 2;
                continue;
            }
            // A bare control byte, tab and newline included, ends the scan in front of itself; the
            // next call resumes there and counts a newline as usual.
            if (*q < 32) {
                cursor = token_end = q;
                return EVL_SCAN_STRING_ERROR;
            }
            ++q;
        }
        cursor = token_end = q;
        return TOK_STRING;
    }

    if (c == '0' && (next == 'x' || next == 'X')) {
        const unsigned char* q = p + 2;
        while (q < end && evl_is_hex_digit(*q)) ++q;
        // "0x" without digits fails, and so does "0x1G", where the scan stops at the G.
        const bool bad = q == p + 2 || (q < end && evl_is_letter(*q));
        cursor = token_end = q;
        return bad ? static_cast<int>(EVL_SCAN_NUMBER_ERROR) : static_cast<int>(TOK_INT);
    }

    if (evl_is_digit(c) || (c == '.' && evl_is_digit(next))) {
        const unsigned char* q = p;
        bool real = false;
        while (q < end) {
            if (evl_is_digit(*q)) {
                ++q;
            } else if (*q == '.' && !real) {
                // A second dot ends the loop: "1.2.3" stops after "1.2" and is refused below,
                // while "1." is a real.
                real = true;
                ++q;
            } else {
                break;
            }
        }
        if (q < end && (*q == 'e' || *q == 'E')) {
            real = true;
            ++q;
            // Only a minus may precede the exponent's digits: "1e-5" is a real, "1e+5" an error at
            // the plus.
            if (q < end && *q == '-') ++q;
            if (q >= end || !evl_is_digit(*q)) {
                cursor = token_end = q;
                return EVL_SCAN_NUMBER_ERROR;
            }
            while (q < end && evl_is_digit(*q)) ++q;
        }
        cursor = token_end = q;
        // A number must not run into a letter or dot: "12ab" is an error with "12" as its token.
        if (q < end && (*q == '.' || evl_is_letter(*q))) return EVL_SCAN_NUMBER_ERROR;
        return real ? TOK_REAL : TOK_INT;
    }

    if (evl_is_letter(c) || c == '_') {
        const unsigned char* q = p + 1;
        while (q < end && evl_is_ident_char(*q)) ++q;
        cursor = token_end = q;
        // The lookup compares bytes exactly, so "if" is a keyword and "IF" an identifier.
        const evl_keyword_slot* kw =
            evl_keyword_lookup(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
        return kw ? kw->token : TOK_IDENT;
    }

    // A missing next byte reads as 0, which none of these pairs uses.
    int length = 1;
    // A byte without a case below, or a lone '!', is returned as its own code, such as 43 for '+'.
    int code = c;
    switch (c) {
    case '<':
        if (next == '<') code = TOK_SHL, length = 2;
        else if (next == '=') code = TOK_LE, length = 2;
        else code = TOK_LT;
        break;
    case '>':
        if (next == '>') code = TOK_SHR, length = 2;
        else if (next == '=') code = TOK_GE, length = 2;
        else code = TOK_GT;
        break;
    case '=':
        if (next == '=') code = TOK_EQ, length = 2;
        else code = TOK_ASSIGN;
        break;
    case '!':
        if (next == '=') code = TOK_NE, length = 2;
        break;
    case '~': code = TOK_INV; break;
    default: break;
    }
    // Two bytes at most are taken, so "<<=" comes out as TOK_SHL and then TOK_ASSIGN.
    cursor = token_end = p + length;
    return code;
}
