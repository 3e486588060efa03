// The merge tree's hand-out: runs of one node at once, and the inner loop
// that plays each next record up the tree.
#include "runtime/archive_merge_tree.h"

#include <algorithm>
#include <cstring>

namespace {

using slot = archive_merge_tree::slot;

// How many of a node's page records from r (room of them, the first the
// merge's winner) stay below the runner-up: the least of the losers on the
// leaf's path of the loser tree, the earlier node first on equal keys.
std::uint32_t run_length(const knv_arc_record* r, std::uint32_t room, const slot* tree, std::uint32_t places,
                         std::uint32_t leaf) {
    std::uint64_t second_key = ~std::uint64_t(0);
    std::uint32_t second_leaf = 2 * places;
    for (std::uint32_t pos = (leaf + places) >> 1; pos > 0; pos >>= 1) {
        const slot& t = tree[pos];
        if (t.key < second_key || (t.key == second_key && t.leaf < second_leaf)) {
            second_key = t.key;
            second_leaf = t.leaf;
        }
    }
    auto below = [&](const knv_arc_record& x) {
        const std::uint64_t q = archive_order_key(x);
        return q < second_key || (q == second_key && leaf < second_leaf);
    };
    // The page is in key order: the first record not below ends the run.
    // Interleaving nodes end it at once, so look there before searching.
    if (room < 2 || !below(r[1])) return 1;
    return static_cast<std::uint32_t>(std::partition_point(r + 2, r + room, below) - r);
}

// The merge's inner loop: hands out the winner and plays its node's next
// record up the tree (Depth levels, or any number when negative) until limit
// records are out, every node has nothing more, or the winner's page is used
// up (the winner then points at its page's end). Out of line, so its few
// values stay in registers. The new k.
template <int Depth>
[[gnu::noinline]] std::uint32_t merge_records(slot* tree, std::uint32_t places, const knv_arc_record* const* ends,
                                              knv_arc_record* __restrict out, std::uint32_t k, std::uint32_t limit,
                                              slot& winner) {
    slot w = winner;
    while (k < limit && w.leaf < places) {
        const knv_arc_record* r = w.at;
        out[k++] = *r++;
        if (r == ends[w.leaf]) {
            w.at = r;
            break;
        }
        slot e{archive_order_key(*r), r, w.leaf};
        if constexpr (Depth < 0) {
            for (std::uint32_t pos = (w.leaf + places) >> 1; pos > 0; pos >>= 1) {
                slot& t = tree[pos];
                if (t.key < e.key || (t.key == e.key && t.leaf < e.leaf)) std::swap(t, e);
            }
        } else {
            std::uint32_t pos = w.leaf + places;
            for (int level = 0; level < Depth; ++level) {
                pos >>= 1;
                slot& t = tree[pos];
                if (t.key < e.key || (t.key == e.key && t.leaf < e.leaf)) std::swap(t, e);
            }
        }
        w = e;
    }
    winner = w;
    return k;
}

}  // namespace

void archive_merge_tree::hand_out_run(slot& w, knv_arc_record* out, std::uint32_t& k, std::uint32_t limit) {
    const std::uint32_t leaf = w.leaf;
    if (leaf >= places_ || k + 1 >= limit || w.at + 1 >= ends_[leaf]) return;
    const std::uint32_t room = std::min(static_cast<std::uint32_t>(ends_[leaf] - w.at) - 1, limit - k - 1);
    const std::uint32_t n = run_length(w.at, room, tree_.data(), places_, leaf);
    if (n < 2) return;   // interleaving nodes: the tree is as quick
    std::memcpy(out + k, w.at, n * sizeof(knv_arc_record));
    k += n;
    w = replay(leaf, slot{archive_order_key(w.at[n]), w.at + n, leaf});
}

std::uint32_t archive_merge_tree::merge(slot& w, knv_arc_record* out, std::uint32_t k, std::uint32_t limit) {
    slot* tree = tree_.data();
    const knv_arc_record* const* ends = ends_.data();
    switch (places_) {
        case 1: return merge_records<0>(tree, places_, ends, out, k, limit, w);
        case 2: return merge_records<1>(tree, places_, ends, out, k, limit, w);
        case 4: return merge_records<2>(tree, places_, ends, out, k, limit, w);
        case 8: return merge_records<3>(tree, places_, ends, out, k, limit, w);
        case 16: return merge_records<4>(tree, places_, ends, out, k, limit, w);
        default: return merge_records<-1>(tree, places_, ends, out, k, limit, w);
    }
}
