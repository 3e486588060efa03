// The fourteen keywords of the expression language, found by a perfect hash.
#pragma once

#include <cstddef>

struct evl_keyword_slot {
    const char* word;  // null for an empty slot
    int token;         // token code of the keyword, 0 for an empty slot
};

enum : int {
    EVL_KEYWORD_MIN_LENGTH = 2,
    EVL_KEYWORD_MAX_LENGTH = 8,
    EVL_KEYWORD_MIN_HASH = 2,
    EVL_KEYWORD_MAX_HASH = 23,
    EVL_KEYWORD_SLOTS = 24,
};

extern const evl_keyword_slot evl_keyword_table[EVL_KEYWORD_SLOTS];
extern const unsigned char evl_keyword_asso_values[128];

// length + value of the last byte + value of the first byte; bytes outside the
// table count as 24. A word of length 0 hashes to 0.
unsigned evl_keyword_hash(const char* word, std::size_t length) noexcept;
// The slot whose keyword equals the word byte for byte, or null.
const evl_keyword_slot* evl_keyword_lookup(const char* word, std::size_t length) noexcept;
