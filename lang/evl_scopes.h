// Variables, scopes and the symbol table of a compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/rc.h"

class evl_expr_localvar;
class evl_var_context;

// One declared variable, or the predeclared "ARGS".
class evl_local_var : public rc_object {
public:
    evl_local_var(evl_var_context* s, std::string n, int predeclared_flag)
        : scope(s), name(std::move(n)), predeclared(predeclared_flag) {}

    // The scope that was current at the declaration (none for "ARGS"). It is only
    // meaningful while that scope is open; the compile context keeps every scope
    // of a parse alive until its reset so the pointer never dangles.
    evl_var_context* scope;
    std::string name;
    int predeclared;  // 1 for "ARGS"
    // The storage cell that the tree builder made for this variable; not a reference.
    evl_expr_localvar* cell = nullptr;
};

// An open scope: how many symbols the table held when it opened.
class evl_var_context : public rc_object {
public:
    explicit evl_var_context(int count) noexcept : symbol_count(count) {}

    int symbol_count;
};

extern const int evl_symbol_primes[14];

// Hash of a name on signed bytes, in unsigned 32-bit arithmetic.
std::uint32_t evl_symbol_hash(const char* name, std::size_t length) noexcept;
// Bucket count for a wanted size: the first prime at least n - n / 10, or n with
// its lowest bit set beyond the last prime.
int evl_symbol_bucket_count(int wanted) noexcept;

// Chained hash table of declared variables. Each chain lists the newest
// declaration of a name first; a second list keeps declaration order.
class evl_symbol_table {
public:
    struct entry {
        const std::string* name;  // the variable's own name
        rc_ptr<evl_local_var> value;
        std::uint32_t hash;
        entry* chain_next;
        entry* order_next;
        entry* order_prev;
    };

    evl_symbol_table();
    ~evl_symbol_table();
    evl_symbol_table(const evl_symbol_table&) = delete;
    evl_symbol_table& operator=(const evl_symbol_table&) = delete;

    // The newest variable of that name, or null.
    evl_local_var* find(const char* name, std::size_t length) const noexcept;
    evl_local_var* find(const std::string& name) const noexcept { return find(name.data(), name.size()); }
    void add(rc_ptr<evl_local_var> var);
    // Removes the newest entry and releases its variable.
    void remove_newest();
    // Removes every entry; the bucket array keeps its size.
    void clear();

    int count() const noexcept { return count_; }
    int bucket_count() const noexcept { return static_cast<int>(buckets_.size()); }
    int threshold() const noexcept { return threshold_; }
    const entry* oldest() const noexcept { return oldest_; }
    const entry* newest() const noexcept { return newest_; }

private:
    void rehash(int new_bucket_count);

    std::vector<entry*> buckets_;
    int count_ = 0;
    int threshold_ = 0;
    entry* oldest_ = nullptr;
    entry* newest_ = nullptr;
};
