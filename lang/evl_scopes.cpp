/*
 * Keeps the declared variables of a compile in a chained hash table that also remembers
 * declaration order. Each entry sits in two lists: its bucket's chain, which find walks, and the
 * order list, which rehash and remove_newest follow. Entries leave newest first, so removing one
 * uncovers an older variable of the same name.
 */
#include "lang/evl_scopes.h"

#include <cstring>

const int evl_symbol_primes[14] = {13, 31, 61, 127, 251, 509, 1021, 2039, 4093, 8191, 16381, 32749, 65521, 131071};

std::uint32_t evl_symbol_hash(const char* name, std::size_t length) noexcept {
    const signed char* s = reinterpret_cast<const signed char*>(name);
    std::uint32_t h = 0;
    // Names of one byte or none hash to 0. For "abc" the loop reads 'c', then 'b': 37 * 99 + 98 =
    // 3761.
    if (length < 16) {
        // The first byte does not take part.
        for (std::size_t i = length; i-- > 1;) h = 37u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(s[i]));
    } else {
        // Long names are sampled from the end: 20 bytes give step 2 and read indexes 19, 17 and so
        // on down to 1.
        const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(length / 8);
        for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(length) - 1; i >= 0; i -= step)
            h = 39u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(s[i]));
    }
    return h;
}

int evl_symbol_bucket_count(int wanted) noexcept {
    // A wanted size of 26 needs 26 - 2 = 24 and gets 31 buckets; 0 gets 13.
    int need = wanted - wanted / 10;
    for (int p : evl_symbol_primes)
        if (p >= need) return p;
    return wanted | 1;
}

evl_symbol_table::evl_symbol_table() {
    buckets_.assign(static_cast<std::size_t>(evl_symbol_bucket_count(0)), nullptr);
    // With 13 buckets the threshold is 9, so the tenth add grows the table.
    threshold_ = bucket_count() * 75 / 100;
}

evl_symbol_table::~evl_symbol_table() { clear(); }

evl_local_var* evl_symbol_table::find(const char* name, std::size_t length) const noexcept {
    std::uint32_t h = evl_symbol_hash(name, length);
    for (entry* e = buckets_[h % buckets_.size()]; e; e = e->chain_next)
        if (e->name->size() == length && std::memcmp(e->name->data(), name, length) == 0) return e->value.get();
    return nullptr;
}

void evl_symbol_table::rehash(int new_bucket_count) {
    buckets_.assign(static_cast<std::size_t>(new_bucket_count), nullptr);
    threshold_ = new_bucket_count * 75 / 100;
    // Oldest first, each at the head of its chain: chains stay newest first.
    for (entry* e = oldest_; e; e = e->order_next) {
        entry*& head = buckets_[e->hash % buckets_.size()];
        e->chain_next = head;
        head = e;
    }
}

void evl_symbol_table::add(rc_ptr<evl_local_var> var) {
    if (count_ >= threshold_) rehash(evl_symbol_bucket_count(2 * bucket_count()));
    // The initializers run left to right, so the name's address is taken before var is moved from.
    // It stays valid because the entry holds the variable.
    entry* e = new entry{&var->name, std::move(var), 0, nullptr, nullptr, newest_};
    e->hash = evl_symbol_hash(e->name->data(), e->name->size());
    if (newest_)
        newest_->order_next = e;
    else
        oldest_ = e;
    newest_ = e;
    entry*& head = buckets_[e->hash % buckets_.size()];
    e->chain_next = head;
    head = e;
    ++count_;
}

void evl_symbol_table::remove_newest() {
    entry* e = newest_;
    if (!e) return;
    // The newest entry of a name is the first of that name in its chain.
    entry** link = &buckets_[e->hash % buckets_.size()];
    while (*link && *link != e) link = &(*link)->chain_next;
    if (*link) *link = e->chain_next;
    newest_ = e->order_prev;
    if (newest_)
        newest_->order_next = nullptr;
    else
        oldest_ = nullptr;
    --count_;
    delete e;
}

void evl_symbol_table::clear() {
    while (newest_) remove_newest();
}
