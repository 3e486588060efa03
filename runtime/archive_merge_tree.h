// The loser tree that merges the pages of several node archives into one
// stream in the runtime's key order: built over one leaf a node, it holds
// the winner at its root and each inner place keeps the loser of its pair.
// It knows nothing of how a node's page is read: whoever merges hands it
// each node's next candidate.
#pragma once

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "monitor/api/qv_records.h"

// The runtime's key order as one number: seconds, milliseconds (low 10 bits),
// channel, attribute (low 6 bits).
inline std::uint64_t archive_order_key(const knv_arc_record& r) {
    return (std::uint64_t(r.seconds) << 32) | (std::uint64_t(r.milliseconds & knv_ms_mask) << 22) |
           (std::uint64_t(r.channel) << 6) | std::uint64_t(r.flags & knv_arc_attr_mask);
}

class archive_merge_tree {
public:
    static constexpr std::uint64_t no_key = ~std::uint64_t(0);

    // One place of the tree: a node's candidate by its key, or a node that
    // has nothing more (leaf at or past the number of places).
    struct slot {
        std::uint64_t key;
        const knv_arc_record* at;   // the candidate in its node's page
        std::uint32_t leaf;
    };

    enum class built { ok, no_memory, failed };

    // The tree is to be built anew before the next record.
    void forget() {
        built_ = false;
        pending_ = -1;
    }
    bool is_built() const { return built_; }
    // Leaves, a power of two: at least one, and one for each node.
    std::uint32_t places() const { return places_; }
    // The slot of a node that has nothing more.
    slot nothing(std::uint32_t leaf) const { return slot{no_key, nullptr, places_ + leaf}; }

    // Leaves at the bottom, winners carried up; each inner place keeps its
    // loser. candidate(i, slot) gives node i's first candidate (and sets its
    // page's end, page_end).
    template <class Candidate>
    built build(std::size_t nodes, Candidate&& candidate) {
        places_ = 1;
        while (places_ < nodes) places_ <<= 1;
        std::vector<slot> up;
        try {
            tree_.assign(places_, slot{no_key, nullptr, 2 * places_});
            up.assign(2 * std::size_t(places_), slot{no_key, nullptr, 2 * places_});
            ends_.assign(nodes, nullptr);
        } catch (const std::bad_alloc&) {
            return built::no_memory;
        }
        for (std::uint32_t i = 0; i < places_; ++i) {
            slot& leaf = up[places_ + i];
            if (i >= nodes)
                leaf = nothing(i);
            else if (!candidate(i, leaf))
                return built::failed;
        }
        for (std::uint32_t pos = places_ - 1; pos > 0; --pos) {
            const slot l = up[2 * pos], r = up[2 * pos + 1];
            const bool right = r.key < l.key;   // equal keys: the left, earlier node
            up[pos] = right ? r : l;
            tree_[pos] = right ? l : r;
        }
        tree_[0] = up[1];
        built_ = true;
        pending_ = -1;
        return built::ok;
    }

    // The winner: the least candidate of all nodes (the earlier node first
    // on equal keys); a leaf at or past places() when every node is done.
    slot& winner() { return tree_[0]; }
    // The end of node i's page in the tree.
    const knv_arc_record*& page_end(std::uint32_t i) { return ends_[i]; }

    // Plays the new candidate of a leaf up to the root: the smaller of each
    // pair goes on, the larger stays (on equal keys the earlier node wins).
    // The new winner.
    slot replay(std::uint32_t leaf, slot e) {
        for (std::uint32_t pos = (leaf + places_) >> 1; pos > 0; pos >>= 1) {
            slot& t = tree_[pos];
            if (t.key < e.key || (t.key == e.key && t.leaf < e.leaf)) std::swap(t, e);
        }
        return e;
    }

    // The node whose page the last record handed out used up: its next page
    // is read only when another record is wanted.
    void set_pending(std::uint32_t leaf) { pending_ = leaf; }
    // Plays the pending node's next candidate in, if one waits; false when
    // its read failed. next_page(leaf, slot) gives it.
    template <class Candidate>
    bool take_pending(Candidate&& next_page) {
        if (pending_ < 0) return true;
        const std::uint32_t leaf = static_cast<std::uint32_t>(pending_);
        pending_ = -1;
        slot e;
        if (!next_page(leaf, e)) return false;
        tree_[0] = replay(leaf, e);
        return true;
    }

    // Passes over the winners below key (records handed out before the pages
    // were read again); next_page(leaf, slot) gives a node's candidate once
    // its page is used up. False when a read failed.
    template <class Candidate>
    bool skip_below(std::uint64_t key, Candidate&& next_page) {
        while (tree_[0].leaf < places_ && tree_[0].key < key) {
            const slot w = tree_[0];
            const knv_arc_record* r = w.at + 1;
            slot e{0, r, w.leaf};
            if (r != ends_[w.leaf])
                e.key = archive_order_key(*r);
            else if (!next_page(w.leaf, e))
                return false;
            tree_[0] = replay(w.leaf, e);
        }
        return true;
    }

    // Hands out the records of winner w below the runner-up at once, short of
    // its page's last record and the last record wanted (limit), which take
    // the record-by-record way; w is then the new winner. For a node that
    // goes on alone (nodes holding times one after another).
    void hand_out_run(slot& w, knv_arc_record* out, std::uint32_t& k, std::uint32_t limit);
    // Hands out winner after winner (w, the winner, in and out) until limit
    // records are out, every node has nothing more, or the winner's page is
    // used up (the winner then points at its page's end). The new k.
    std::uint32_t merge(slot& w, knv_arc_record* out, std::uint32_t k, std::uint32_t limit);

private:
    std::vector<slot> tree_;                    // [0] the winner, [1..] the losers
    std::vector<const knv_arc_record*> ends_;   // per node: the end of its page
    std::uint32_t places_ = 1;
    bool built_ = false;
    std::int64_t pending_ = -1;
};
