// A variable's cell and its readers: entering and leaving them, and the walk
// that clears the flags of the readers' chains after a store, over all of them
// or, for a cell with many, over those set since the last walk.
#include "lang/evl_expr.h"

#include <atomic>
#include <cstdint>
#include <vector>

PW_HOT_TLS thread_local constinit std::uint64_t t_evl_flag_gaps = 0;

namespace {
std::atomic<std::uint64_t> g_thread_marks{0};
constexpr std::uint64_t gap_mark_unit = std::uint64_t{1} << 40;

bool g_walk_check = false;
std::atomic<std::uint64_t> g_walk_misses{0};

// Walks every reader up; counts the flags it clears.
std::uint64_t clear_all_chains(const std::vector<evl_expr*>& readers) noexcept {
    std::uint64_t cleared = 0;
    for (evl_expr* node : readers)
        for (evl_expr* n = node; n && !n->in_eval; n = n->parent)
            if (n->cached) {
                n->cached = false;
                ++cleared;
            }
    return cleared;
}
}  // namespace

std::uint64_t evl_flag_gap_count() noexcept {
    if (t_evl_flag_gaps < gap_mark_unit) [[unlikely]]
        t_evl_flag_gaps += gap_mark_unit * (g_thread_marks.fetch_add(1, std::memory_order_relaxed) + 1);
    return t_evl_flag_gaps;
}

void evl_set_flag_walk_check(bool on) noexcept { g_walk_check = on; }
std::uint64_t evl_flag_walk_misses() noexcept { return g_walk_misses.load(std::memory_order_relaxed); }

std::atomic<std::int32_t> evl_noting_cells{0};

evl_expr_localvar::~evl_expr_localvar() {
    if (tracks_) evl_noting_cells.fetch_sub(1, std::memory_order_relaxed);
}

void evl_expr_localvar::add_reader(evl_expr* node) {
    // The check notes for every cell, so that its tests reach the noting.
    if (tracks_ || readers.size() >= few_readers || g_walk_check) {
        // Before the reader is entered: a failure leaves the list as it was.
        fresh_.resize(readers.size() + 1);
        if (!tracks_) {
            walked_epoch_ = 0;
            tracks_ = true;
            evl_noting_cells.fetch_add(1, std::memory_order_relaxed);
            for (evl_expr* r : readers) r->unnoted = true;
        }
    }
    readers.push_back(node);
    node->unnoted = tracks_;
    evl_tree_changed();
}

void evl_expr_localvar::invalidate_noted() {
    evl_expr** const fresh = fresh_.data();
    const std::uint32_t n = fresh_count_;
    fresh_count_ = 0;
    const std::uint64_t gaps = evl_flag_gap_count();
    const std::uint64_t epoch = evl_tree_epoch();
    if (gaps == walked_gaps_ && epoch == walked_epoch_) {
        // Every set flag on the readers' ways up lies above a reader set
        // since the last walk, which cleared all the others.
        for (std::uint32_t k = 0; k < n; ++k) {
            fresh[k]->unnoted = true;
            evl_invalidate_chain(fresh[k]);
        }
        if (g_walk_check) [[unlikely]]
            g_walk_misses.fetch_add(clear_all_chains(readers), std::memory_order_relaxed);
        return;
    }
    for (evl_expr* node : readers) evl_invalidate_chain(node);
    for (std::uint32_t k = 0; k < n; ++k) fresh[k]->unnoted = true;
    walked_gaps_ = gaps;
    walked_epoch_ = epoch;
}

void evl_expr_localvar::remove_reader(evl_expr* node) noexcept {
    if (tracks_ && !node->unnoted) {
        // Order does not matter: clearing flags gives the same in any order.
        for (std::uint32_t k = fresh_count_; k-- > 0;) {
            if (fresh_[k] == node) {
                fresh_[k] = fresh_[--fresh_count_];
                break;
            }
        }
    }
    node->unnoted = false;
    // Trees are released roughly in reverse order of building, so the node is
    // usually near the end.
    for (std::size_t i = readers.size(); i-- > 0;) {
        if (readers[i] == node) {
            evl_tree_changed();
            readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(i));
            if (tracks_) fresh_.pop_back();
            return;
        }
    }
}
