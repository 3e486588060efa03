#include "lang/evl_keywords.h"

#include <cstring>

#include "lang/evl_lexer.h"

const evl_keyword_slot evl_keyword_table[EVL_KEYWORD_SLOTS] = {
    {nullptr, 0},           {nullptr, 0},          {"or", TOK_OR},        {"for", TOK_FOR},
    {"else", TOK_ELSE},     {"while", TOK_WHILE},  {nullptr, 0},          {"to", TOK_TO},
    {"continue", TOK_CONTINUE}, {nullptr, 0},      {"break", TOK_BREAK},  {"return", TOK_RETURN},
    {"do", TOK_DO},         {"not", TOK_NOT},      {"then", TOK_THEN},    {nullptr, 0},
    {nullptr, 0},           {"if", TOK_IF},        {"var", TOK_VAR},      {nullptr, 0},
    {nullptr, 0},           {nullptr, 0},          {nullptr, 0},          {"and", TOK_AND},
};

// Only the letters that start or end a keyword have a value below 24.
const unsigned char evl_keyword_asso_values[128] = {
#define X24 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24
    X24, X24, X24, X24, X24, X24,  // 0 to 95
    // ` a   b  c  d   e  f  g   h   i   j   k  l   m   n  o
    24, 10, 5, 0, 10, 0, 0, 24, 24, 15, 24, 0, 24, 24, 5, 0,
    // p q   r  s   t  u   v   w  x   y   z   {   |   }   ~   DEL
    24, 24, 0, 24, 5, 24, 15, 0, 24, 24, 24, 24, 24, 24, 24, 24,
#undef X24
};

static inline unsigned asso(unsigned char c) noexcept { return c < 128 ? evl_keyword_asso_values[c] : 24u; }

unsigned evl_keyword_hash(const char* word, std::size_t length) noexcept {
    if (length == 0) return 0;
    const unsigned char* w = reinterpret_cast<const unsigned char*>(word);
    return static_cast<unsigned>(length) + asso(w[length - 1]) + asso(w[0]);
}

const evl_keyword_slot* evl_keyword_lookup(const char* word, std::size_t length) noexcept {
    if (length < EVL_KEYWORD_MIN_LENGTH || length > EVL_KEYWORD_MAX_LENGTH) return nullptr;
    unsigned h = evl_keyword_hash(word, length);
    if (h < EVL_KEYWORD_MIN_HASH || h > EVL_KEYWORD_MAX_HASH) return nullptr;
    const evl_keyword_slot& slot = evl_keyword_table[h];
    if (!slot.word || std::strlen(slot.word) != length || std::memcmp(slot.word, word, length) != 0) return nullptr;
    return &slot;
}
