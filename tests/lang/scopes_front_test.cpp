/*
 * Exercises the hash, bucket sizing, growth and shadowing of the symbol table that keeps local
 * variables by name. Each table test fills a table through add and reads it back in two ways: find
 * looks up a name, while oldest and order_next walk the entries in the order they were added. Both
 * views have to agree after the table grows and after remove_newest, which undoes the adds in
 * reverse order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/evl_scopes.h"

namespace {

std::string numbered(int i) {
    std::string n = "v";
    n += std::to_string(i);
    return n;
}

rc_ptr<evl_local_var> var(const std::string& name) { return rc_make<evl_local_var>(nullptr, name, 0); }

std::vector<std::string> names_in_order(const evl_symbol_table& t) {
    std::vector<std::string> out;
    for (auto* e = t.oldest(); e; e = e->order_next) out.push_back(*e->name);
    return out;
}

TEST(SymbolTable, HashesOnSignedBytes) {
    EXPECT_EQ(evl_symbol_hash("a", 1), 0u);  // the first byte is not used
    EXPECT_EQ(evl_symbol_hash("ab", 2), 98u);
    // Bytes are taken from the last down to the second, so 'b' (98) is multiplied by 37 before 'a'
    // (97) is added.
    EXPECT_EQ(evl_symbol_hash("zab", 3), 37u * 98u + 97u);
    EXPECT_EQ(evl_symbol_hash("xab", 3), evl_symbol_hash("yab", 3));
    // As a signed byte 0xff is -1, which wraps to 0xFFFFFFFF; read unsigned it would give 255.
    EXPECT_EQ(evl_symbol_hash("a\xff", 2), 0xFFFFFFFFu);
    // From 16 bytes on, every length/8-th byte from the last one down.
    const std::string long_name = "0123456789abcdef";  // step 2: f d b 9 7 5 3 1
    std::uint32_t h = 0;
    // Long names multiply by 39, not by the 37 of short ones.
    for (char c : std::string("fdb97531")) h = 39u * h + static_cast<unsigned char>(c);
    EXPECT_EQ(evl_symbol_hash(long_name.data(), long_name.size()), h);
    const std::string odd = "ABCDEFGHIJKLMNOPQ";  // 17 bytes, step 2, down to the first
    h = 0;
    for (char c : std::string("QOMKIGECA")) h = 39u * h + static_cast<unsigned char>(c);
    EXPECT_EQ(evl_symbol_hash(odd.data(), odd.size()), h);
}

TEST(SymbolTable, BucketCounts) {
    // A request can get fewer buckets than it names: 62 gives 61. The rows 26 and 62 are twice 13
    // and 31, and match the growth steps in the next test.
    const std::pair<int, int> cases[] = {{0, 13}, {14, 13}, {15, 31}, {26, 31}, {62, 61},
                                         {131071, 131071}, {145634, 131071}, {145636, 145637}, {262142, 262143}};
    for (auto [wanted, buckets] : cases) EXPECT_EQ(evl_symbol_bucket_count(wanted), buckets) << wanted;
}

TEST(SymbolTable, GrowsAtThreeQuartersAndKeepsOrder) {
    evl_symbol_table t;
    EXPECT_EQ(t.bucket_count(), 13);
    EXPECT_EQ(t.threshold(), 9);
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) {
        names.push_back(numbered(i));
        t.add(var(names.back()));
    }
    EXPECT_EQ(t.bucket_count(), 13);
    // Nine entries only reach the threshold, three quarters of 13 rounded down; the tenth passes
    // it.
    names.push_back("v9");
    t.add(var("v9"));
    EXPECT_EQ(t.bucket_count(), 31);
    EXPECT_EQ(t.threshold(), 23);
    for (int i = 10; i < 100; ++i) {
        names.push_back(numbered(i));
        t.add(var(names.back()));
    }
    EXPECT_EQ(t.bucket_count(), 251);  // 31 -> 61 -> 127 -> 251 at 24, 46 and 96 entries
    EXPECT_EQ(names_in_order(t), names);
    for (const auto& n : names) {
        evl_local_var* v = t.find(n);
        ASSERT_NE(v, nullptr) << n;
        EXPECT_EQ(v->name, n);
    }
    EXPECT_EQ(t.find("v100"), nullptr);
    EXPECT_EQ(t.find("V1"), nullptr);  // case-sensitive
    EXPECT_EQ(t.find("v", 1), nullptr);
    t.clear();
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.oldest(), nullptr);
    // clear drops the entries but keeps the grown bucket array.
    EXPECT_EQ(t.bucket_count(), 251);
    EXPECT_EQ(t.find("v1"), nullptr);
}

TEST(SymbolTable, NewestDeclarationShadowsUntilRemoved) {
    evl_symbol_table t;
    auto first = var("x");
    auto second = var("x");
    t.add(first);
    t.add(var("y"));
    // Names that collide in a chain: "ax" and "bx" hash alike.
    t.add(var("ax"));
    t.add(var("bx"));
    t.add(second);
    EXPECT_EQ(t.find("x"), second.get());
    EXPECT_EQ(t.find("ax")->name, "ax");
    EXPECT_EQ(t.find("bx")->name, "bx");
    // One reference is held by the local variable, the other by the table.
    EXPECT_EQ(second->ref_count(), 2);
    t.remove_newest();
    EXPECT_EQ(second->ref_count(), 1);  // released by the table
    EXPECT_EQ(t.find("x"), first.get());
    t.remove_newest();
    EXPECT_EQ(t.find("bx"), nullptr);
    EXPECT_EQ(t.find("ax")->name, "ax");
    EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"x", "y", "ax"}));
    EXPECT_EQ(t.newest()->order_next, nullptr);
    t.remove_newest();
    t.remove_newest();
    t.remove_newest();
    t.remove_newest();  // an empty table stays empty
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.newest(), nullptr);
    EXPECT_EQ(first->ref_count(), 1);
}

}  // namespace
