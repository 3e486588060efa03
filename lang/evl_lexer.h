// Token codes of the expression language and the fixed byte classes of its scanner.
#pragma once

#include <array>

// Codes 1 to 255 are the byte itself; the parser uses only ( ) [ ] , ; @ + - * / % & | ^.
enum evl_token_code : int {
    TOK_END = 0,
    TOK_IDENT = 258,
    TOK_INT = 259,
    TOK_REAL = 260,
    TOK_STRING = 261,
    TOK_AND = 262,
    TOK_OR = 263,
    TOK_EQ = 264,
    TOK_NE = 265,
    TOK_LT = 266,
    TOK_LE = 267,
    TOK_GT = 268,
    TOK_GE = 269,
    TOK_ASSIGN = 270,
    TOK_NOT = 271,
    TOK_INV = 272,
    TOK_SHL = 273,
    TOK_SHR = 274,
    TOK_IF = 275,
    TOK_THEN = 276,
    TOK_ELSE = 277,
    TOK_RETURN = 278,
    TOK_WHILE = 279,
    TOK_DO = 280,
    TOK_FOR = 281,
    TOK_TO = 282,
    TOK_RESERVED = 283,  // kept free; the scanner never produces it
    TOK_BREAK = 284,
    TOK_CONTINUE = 285,
    TOK_VAR = 286,
};

// What the scanner answers instead of a token when a literal is malformed.
enum evl_scan_error : int {
    EVL_SCAN_NUMBER_ERROR = -1,
    EVL_SCAN_STRING_ERROR = -2,
};

// Byte classes from a fixed ASCII table: bytes of 128 and up are in no class,
// whatever the process locale says.
enum : unsigned char {
    EVL_CC_DIGIT = 1,
    EVL_CC_LETTER = 2,
    EVL_CC_HEX = 4,
};
extern const std::array<unsigned char, 256> evl_char_class;

inline bool evl_is_digit(unsigned char c) noexcept { return (evl_char_class[c] & EVL_CC_DIGIT) != 0; }
inline bool evl_is_letter(unsigned char c) noexcept { return (evl_char_class[c] & EVL_CC_LETTER) != 0; }
inline bool evl_is_hex_digit(unsigned char c) noexcept { return (evl_char_class[c] & EVL_CC_HEX) != 0; }
inline bool evl_is_ident_char(unsigned char c) noexcept {
    return (evl_char_class[c] & (EVL_CC_DIGIT | EVL_CC_LETTER)) != 0 || c == '_';
}
