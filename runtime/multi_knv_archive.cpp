/*
 * Gives each (node, channel) pair a merged number and serves archive, browser and value calls
 * under those numbers, translating to the node's own number on the way in and back on the way out.
 * ReadRecords is the centre: refill loads one page per node, renumbers and sorts it,
 * node_candidate offers the page's first record to the merge tree, and the tree fills the caller's
 * array. Pages, tree and last_position_ survive between calls, so a caller that passes the key
 * after its last record goes on without a new start. Another start, other arguments or restart_
 * rewinds the nodes. Calls that carry a channel find their node through row_node.
 */
#include "runtime/multi_knv_archive.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "runtime/archive_merge_tree.h"
#include "runtime/knv_values.h"

namespace {

constexpr std::size_t stack_bytes = 4096;

bool same_key(const knv_arc_record& a, const knv_arc_record& b) { return archive_order_key(a) == archive_order_key(b); }

// Scratch of n elements: on the stack up to 4096 bytes, on the heap above.
template <class T, std::size_t N = stack_bytes / sizeof(T)>
class scratch {
public:
    // Elements of plain integer types are left unset on both paths, so callers write an element
    // before they read it. False means the heap had no room.
    bool allocate(std::size_t n) {
        // For std::uint16_t the limit is 4096 / 2 = 2048 elements: 2048 stay in local_, 2049 go to
        // the heap.
        if (n <= N) {
            p_ = local_;
            return true;
        }
        heap_.reset(new (std::nothrow) T[n]);
        p_ = heap_.get();
        return p_ != nullptr;
    }
    T* get() { return p_; }

private:
    T local_[N];
    std::unique_ptr<T[]> heap_;
    T* p_ = local_;
};

constexpr char16_t virtual_name[] = u"VIRTUAL";

// A node's page in merged order. Renumbering moves records only among those
// of one time, which lie together: each time is sorted alone, a few records
// by insertion, many by merging. A page whose times go back is sorted whole.
void sort_each_time(knv_arc_record* r, int count) {
    auto less = [](const knv_arc_record& x, const knv_arc_record& y) { return archive_order_key(x) < archive_order_key(y); };
    // The order key holds the time above its low 22 bits, so shifting them off makes records of
    // one time compare equal whatever their channel.
    auto time = [](const knv_arc_record& x) { return archive_order_key(x) >> 22; };
    for (int from = 0; from < count;) {
        const std::uint64_t t = time(r[from]);
        int to = from + 1;
        while (to < count && time(r[to]) == t) ++to;
        // With times 5, 5, 7, 6 the step from 7 to 6 shows that runs of one time are not in order
        // among themselves, so sorting each alone would not be enough. Runs sorted before this
        // point simply take part again.
        if (to < count && time(r[to]) < t) {
            std::stable_sort(r, r + count, less);
            return;
        }
        // Long runs are checked first, because a run already in order needs no merge sort and none
        // of its working memory.
        if (to - from > 16) {
            if (!std::is_sorted(r + from, r + to, less)) std::stable_sort(r + from, r + to, less);
        } else {
            for (int i = from + 1; i < to; ++i) {
                const knv_arc_record x = r[i];
                int j = i;
                // The strict comparison stops at an equal key, so equal records keep their order,
                // as they do under stable_sort.
                for (; j > from && less(x, r[j - 1]); --j) r[j] = r[j - 1];
                r[j] = x;
            }
        }
        from = to;
    }
}

}  // namespace

// ---------------------------------------------------------------- multi_arc_node

multi_arc_node::multi_arc_node(IBwRegArchive* a, IqvChBrowser* b, IqvKNV* k)
    : buffer(new knv_arc_record[2 * capacity]) {
    archive.assign(a);
    browser.assign(b);
    knv.assign(k);
}

// The node alone owns buffer. Slots in the merge tree only point into it, so they must not be used
// once the node is gone.
multi_arc_node::~multi_arc_node() { delete[] buffer; }

void multi_arc_node::rewind() {
    cursor = knv_arc_record{};
    // Equal count and next together with more make node_candidate call refill. held has to be zero
    // as well, or refill would move stale records down from buffer + count.
    count = next = capacity;
    held = 0;
    at_end = false;
    more = true;
}

// ---------------------------------------------------------------- owner operations

multi_knv_archive* multi_knv_archive::create() { return new (std::nothrow) multi_knv_archive(); }

multi_knv_archive::~multi_knv_archive() { clear(); }

// Nodes are told apart by their archive pointer alone. A later call with the same archive but
// another browser or knv adds to the existing node, which keeps the interfaces it was created
// with.
std::int32_t multi_knv_archive::add_channel(IBwRegArchive* archive, IqvChBrowser* browser, IqvKNV* knv,
                                            std::uint16_t channel) {
    std::lock_guard<std::mutex> g(read_lock_);
    if (!archive) return -1;
    // The first browser that is not null answers the calls that name no channel, Reserved10 and
    // Reserved13. It stays until clear.
    if (!first_browser_ && browser) first_browser_.assign(browser);
    std::size_t node = 0;
    while (node < nodes_.size() && nodes_[node]->archive.get() != archive) ++node;
    if (node == nodes_.size()) {
        // The tree was also built for the old number of nodes. The restart makes ReadRecords
        // forget it and build it with a leaf for the new one.
        nodes_.push_back(rc_make<multi_arc_node>(archive, browser, knv));
        // A new node has read nothing yet: a continuing read would miss its records.
        restart_ = true;
    }
    multi_arc_node& n = *nodes_[node];
    // Adding a pair twice gives the number it already has, so no pair gets two rows.
    if (channel < n.merged.size() && n.merged[channel] != 0xFFFF) return n.merged[channel];
    // 0xFFFF marks a record without a row, so it is never a merged number.
    if (rows_.size() >= 0xFFFF) return -1;
    // The newest merged number is the largest: out of order when the node
    // already has a row for a higher own channel.
    if (n.merged.size() > std::size_t(channel) + 1) n.in_order = false;
    // Own channel 5 added to an empty map makes six entries, 0 to 4 being 0xFFFF. If channel 2
    // comes next, 6 > 3 clears in_order: channel 5 is merged number 0 and channel 2 is number 1,
    // so the node's order is no longer the merged one.
    if (n.merged.size() <= channel) n.merged.resize(std::size_t(channel) + 1, 0xFFFF);
    n.merged[channel] = static_cast<std::uint16_t>(rows_.size());
    rows_.push_back(row{static_cast<std::int32_t>(node), channel});
    return static_cast<std::int32_t>(rows_.size() - 1);
}

// tree_ may still point into buffers that go away with the nodes. Setting restart_ makes the next
// read forget the tree before using it.
void multi_knv_archive::clear() {
    std::lock_guard<std::mutex> g(read_lock_);
    rows_.clear();
    nodes_.clear();
    first_browser_.release();
    last_position_ = knv_arc_record{};
    restart_ = true;
}

std::int32_t multi_knv_archive::find_channel(std::int32_t merged, multi_arc_node** node) {
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(merged, &own);
    if (!n) return -1;
    // A caller that wants only the channel number may pass a null node.
    if (node) *node = n;
    return own;
}

multi_arc_node* multi_knv_archive::row_node(std::int64_t merged, std::uint16_t* own) {
    // The 64-bit parameter takes WORD and int channels alike without wrapping, so a negative
    // number finds no row. own is written only when there is a row.
    if (merged < 0 || merged >= static_cast<std::int64_t>(rows_.size())) return nullptr;
    const row& r = rows_[static_cast<std::size_t>(merged)];
    *own = r.channel;
    // Nodes are only appended until clear empties rows and nodes together, so the index stored in
    // a row stays valid.
    return nodes_[static_cast<std::size_t>(r.node)].get();
}

// ---------------------------------------------------------------- IBwRegArchive

HRESULT multi_knv_archive::GetTimeRange(knv_time* first, knv_time* last, int* status) {
    if (!first || !last || !status) return E_POINTER;
    *first = knv_time{0, 0};
    *last = knv_time{0, 0};
    *status = 2;
    // The search starts from the opposite extremes, so the first real time found replaces them.
    knv_time earliest{0xFFFFFFFFu, 999};
    knv_time latest{0, 0};
    bool any = false;
    for (auto& node : nodes_) {
        knv_time a{0xFFFFFFFFu, 999};
        knv_time b{0, 0};
        HRESULT hr = node->archive->GetTimeRange(&a, &b, status);
        // A node that fails or reports a status other than 0 is left out, and the others still
        // give a range.
        if (FAILED(hr) || *status != 0) continue;
        // Only the bits in knv_ms_mask are compared: 100 s 250 ms is earlier than 100 s 900 ms
        // whatever the other bits hold. Those bits are still copied with the time that wins.
        if (a.seconds < earliest.seconds ||
            (a.seconds == earliest.seconds && (a.milliseconds & knv_ms_mask) < (earliest.milliseconds & knv_ms_mask)))
            earliest = a;
        if (b.seconds > latest.seconds ||
            (b.seconds == latest.seconds && (b.milliseconds & knv_ms_mask) > (latest.milliseconds & knv_ms_mask)))
            latest = b;
        any = true;
    }
    if (any) {
        *first = earliest;
        *last = latest;
        *status = 0;
    }
    // The result is S_OK even when no node had a range. The caller has to look at status before
    // using the times.
    return S_OK;
}

HRESULT multi_knv_archive::GetChannelList(WORD start, int max, int* count, WORD* channels, int* status) {
    if (!count || !status) return E_POINTER;
    // A negative count would let the list run past the caller's array.
    if (max < 0) return E_INVALIDARG;
    int k = 0;
    // With 5 rows, start 3 and max 10 the list is 3, 4 and the count 2. A start past the last row
    // gives an empty list.
    for (std::size_t m = start; m < rows_.size() && k < max; ++m) {
        // A null array is refused only when there is a number to store, so an empty answer needs
        // no array.
        if (!channels) return E_POINTER;
        channels[k++] = static_cast<WORD>(m);
    }
    *count = k;
    *status = 0;
    return S_OK;
}

bool multi_knv_archive::refill(std::size_t i, knv_arc_key* end, std::int32_t a, const knv_arc_channel_list* channels,
                               knv_arc_attr_list* attributes, std::uint16_t* own, int* status, HRESULT* hr) {
    multi_arc_node& n = *nodes_[i];
    // The node's own channels, in list order (or row order without a list).
    std::int32_t k = 0;
    if (channels) {
        for (std::int32_t j = 0; j < channels->count; ++j) {
            std::uint16_t m = channels->channels[j];
            // Numbers without a row and rows of other nodes are skipped. A channel listed twice is
            // passed on twice.
            if (m < rows_.size() && rows_[m].node == static_cast<std::int32_t>(i)) own[k++] = rows_[m].channel;
        }
    } else {
        for (const row& r : rows_)
            if (r.node == static_cast<std::int32_t>(i)) own[k++] = r.channel;
    }
    // All nodes share the caller's own array, which is filled anew for each refill. This works
    // because nodes are read one after another.
    knv_arc_channel_list list{k, own};
    // What the last page held back comes first; the node's page follows it.
    const int held = n.held;
    // With count 1020 and held 4, records 1020 to 1023 move to 0 to 3 and the new page starts at
    // 4. The ranges can overlap when count is less than held, hence memmove.
    if (held > 0) std::memmove(n.buffer, n.buffer + n.count, static_cast<std::size_t>(held) * sizeof *n.buffer);
    n.held = 0;
    // The page is emptied before the read, so a failed read leaves no old records to hand out.
    n.count = n.next = 0;
    knv_arc_record* page = n.buffer + held;
    int got = 0;
    *hr = n.archive->ReadRecords(&n.cursor, end, a, &list, attributes, multi_arc_node::capacity, &got, page, status);
    // A node can also refuse through status while its HRESULT is a success. Both end the read, and
    // the caller then finds the reason in status.
    if (FAILED(*hr) || *status != 0) return false;
    if (got < 0 || got > multi_arc_node::capacity) {
        // A count outside the page cannot be trusted: the read failed.
        *hr = E_UNEXPECTED;
        return false;
    }
    n.count = held + got;
    // Only a full page suggests that more records follow. A short one ends the node until the next
    // restart.
    n.more = got == multi_arc_node::capacity;
    bool rowless = false;
    // The next key must be taken while the page's last record still has the node's own channel
    // number and place. After renumbering or sorting, the cursor would point the node to a wrong
    // key.
    if (got > 0) {
        // A page that ends at the largest key there is cannot be continued.
        n.at_end = !next_archive_key(page[got - 1], n.cursor);
        if (n.at_end) n.more = false;
        const std::uint16_t* map = n.merged.data();
        const std::size_t size = n.merged.size();
        for (int j = 0; j < got; ++j) {
            std::uint16_t c = page[j].channel;
            page[j].channel = c < size ? map[c] : 0xFFFF;
            rowless |= page[j].channel == 0xFFFF;
        }
    }
    // Renumbered channels can reorder the records of one time; the merge
    // and the key after the last record need the page in merged order.
    if (n.in_order && !rowless && held == 0) return true;
    // The last time of a full page may go on in the next page: its records
    // wait for the rest of it, and the node is read on from its last record,
    // as a read that continues the one before.
    if (n.more) {
        const knv_arc_record& last = n.buffer[n.count - 1];
        int j = n.count - 1;
        // The exclusive or leaves only differing bits, and the mask limits them to the
        // milliseconds. If the last 5 of 1024 records share a time, j stops at 1019: 1019 are
        // handed out and 5 held back.
        while (j > 0 && n.buffer[j - 1].seconds == last.seconds &&
               ((n.buffer[j - 1].milliseconds ^ last.milliseconds) & knv_ms_mask) == 0)
            --j;
        // When the whole buffer is one time nothing is held back. Otherwise count would be 0,
        // which node_candidate takes for a node without records.
        if (j > 0) {
            n.held = n.count - j;
            n.count = j;
        }
    }
    // Held records lie after count and are not sorted yet. They are sorted with the rest of their
    // time after the next page is read.
    sort_each_time(n.buffer, n.count);
    return true;
}

// A difference overwrites the remembered arguments, so a second call with the same ones would
// answer true. Ask once per read and restart on false.
bool multi_knv_archive::same_arguments(const knv_arc_key& end, std::int32_t a, const knv_arc_channel_list* channels,
                                       const knv_arc_attr_list* attributes) {
    const std::size_t nc = channels ? static_cast<std::size_t>(channels->count) : 0;
    // A list with no count or a null array counts as empty, but read_has_attributes_ still tells
    // it from no list at all.
    const std::size_t na = attributes && attributes->count > 0 && attributes->attributes
                               ? static_cast<std::size_t>(attributes->count)
                               : 0;
    // The sizes are compared before the contents, so memcmp never reads past the remembered lists,
    // and empty lists skip it.
    bool same = same_key(end, read_end_) && a == read_a_ && (channels != nullptr) == read_has_channels_ &&
                (attributes != nullptr) == read_has_attributes_ && nc == read_channels_.size() &&
                na == read_attributes_.size() &&
                (nc == 0 || std::memcmp(channels->channels, read_channels_.data(), nc * sizeof(std::uint16_t)) == 0) &&
                (na == 0 || std::memcmp(attributes->attributes, read_attributes_.data(), na) == 0) &&
                (!attributes || (attributes->limit == read_attr_limit_ && attributes->reserved == read_attr_reserved_));
    if (same) return true;
    read_end_ = end;
    read_a_ = a;
    read_has_channels_ = channels != nullptr;
    read_has_attributes_ = attributes != nullptr;
    read_channels_.assign(channels && nc ? channels->channels : nullptr, channels && nc ? channels->channels + nc : nullptr);
    read_attributes_.assign(na ? attributes->attributes : nullptr, na ? attributes->attributes + na : nullptr);
    read_attr_limit_ = attributes ? attributes->limit : 0;
    read_attr_reserved_ = attributes ? attributes->reserved : 0;
    return false;
}

// True with the empty slot means the node has nothing more. False is kept for a failed read, whose
// answer is in read.failure.
bool multi_knv_archive::node_candidate(std::uint32_t i, page_read& read, merge_slot& slot) {
    multi_arc_node& n = *nodes_[i];
    slot = tree_.nothing(i);
    if (n.next == n.count) {
        if (!n.more) return true;
        if (!refill(i, read.end, read.a, read.channels, read.attributes, read.own, read.status, &read.failure))
            return false;
        if (n.count == 0) return true;
    }
    // The merge compares its position with this end to notice that the page is used up, so it must
    // be set again after every refill.
    tree_.page_end(i) = n.buffer + n.count;
    slot = merge_slot{archive_order_key(n.buffer[n.next]), n.buffer + n.next, i};
    return true;
}

HRESULT multi_knv_archive::ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t a,
                                       knv_arc_channel_list* channels, knv_arc_attr_list* attributes, int max,
                                       int* count, knv_arc_record* out, int* status) {
    if (!start || !end || !count || !status || (max > 0 && !out)) return E_POINTER;
    std::lock_guard<std::mutex> g(read_lock_);
    // A negative count would let the merge run past the caller's array.
    if (max < 0 || (channels && (channels->count < 0 || (channels->count > 0 && !channels->channels))))
        return E_INVALIDARG;
    *status = 0;
    scratch<std::uint16_t> own;
    // The size covers the worst case, where one node owns every listed channel or every row.
    if (!own.allocate(channels ? static_cast<std::size_t>(channels->count) : rows_.size())) return E_OUTOFMEMORY;

    // The caller's end is changed: with the largest channel number, no channel at the end time is
    // cut off. This comes before same_arguments, so remembered and new ends are compared in the
    // same form.
    end->channel = 0xFFFF;
    end->flags = knv_arc_attr_mask;
    // Pages read with another end, channel or attribute list hold other
    // records than this read wants.
    const bool same = same_arguments(*end, a, channels, attributes);
    const bool at_last = same_key(*start, last_position_);
    const bool restarted = restart_ || !same || !at_last;
    if (restarted) {
        // The caller continuing from the key after the last record it got is
        // given what comes after it, even when the pages must be read again.
        skip_below_ = at_last ? archive_order_key(last_position_) : 0;
        if (!at_last) {
            start->channel = 0;
            start->flags = 0;
        }
        // The channel in start is a merged number and means nothing to a node, so each node begins
        // at channel 0 of that time. When continuing at time T and channel 7, the records of T
        // below channel 7 are read again and passed over by skip_below_.
        knv_arc_key from = *start;
        from.channel = 0;
        from.flags = 0;
        for (auto& node : nodes_) {
            node->rewind();
            node->cursor = from;
        }
        // The tree's slots point into pages that were just given up.
        tree_.forget();
        restart_ = false;
    }

    const std::uint32_t limit = static_cast<std::uint32_t>(max);
    std::uint32_t k = 0;
    page_read read{end, a, channels, attributes, own.get(), status, S_OK};
    auto candidate = [&](std::uint32_t i, merge_slot& slot) { return node_candidate(i, read, slot); };
    // A node whose page the merge used up: its next page.
    auto next_page = [&](std::uint32_t i, merge_slot& slot) {
        multi_arc_node& n = *nodes_[i];
        n.next = n.count;
        return node_candidate(i, read, slot);
    };
    // A failed read leaves the pages in no usable state.
    auto fail = [&] {
        restart_ = true;
        return read.failure;
    };

    if (limit > 0) {
        // The tree is built only when a record is wanted, so a call with max 0 reads no node.
        if (!tree_.is_built()) {
            switch (tree_.build(nodes_.size(), candidate)) {
            case archive_merge_tree::built::ok: break;
            case archive_merge_tree::built::no_memory: restart_ = true; return E_OUTOFMEMORY;
            case archive_merge_tree::built::failed: return fail();
            }
        }
        // A page put off by the previous call is read first, so that every leaf has its candidate
        // before keys are passed over or compared.
        if (!tree_.take_pending(candidate) || !tree_.skip_below(skip_below_, next_page)) return fail();
        skip_below_ = 0;
    }

    merge_slot w = limit > 0 ? tree_.winner() : merge_slot{};
    const std::uint32_t places = tree_.places();
    if (limit > 0) tree_.hand_out_run(w, out, k, limit);
    while (k < limit && w.leaf < places) {
        k = tree_.merge(w, out, k, limit);
        // The merge also stops when the array is full or no node has a record left. Only a winner
        // standing at its page's end needs a new page.
        if (w.leaf >= places || w.at != tree_.page_end(w.leaf)) break;
        // The winner's page is used up.
        multi_arc_node& n = *nodes_[w.leaf];
        n.next = n.count;
        if (k >= limit) {
            // The next page is read only when another record is wanted.
            tree_.set_pending(w.leaf);
            break;
        }
        merge_slot e;
        // On failure the records already in out are given up. last_position_ has not moved, so
        // repeating the call with the same start reads them again.
        if (!candidate(w.leaf, e)) return fail();
        w = tree_.replay(w.leaf, e);
        // A node with a new page often goes on alone (nodes holding times one
        // after another).
        tree_.hand_out_run(w, out, k, limit);
    }
    // w is a working copy. Stored back, it lets the next call go on from the same record.
    if (limit > 0) tree_.winner() = w;
    *count = static_cast<int>(k);
    if (k > 0)
        next_archive_key(out[k - 1], last_position_);
    else if (restarted)
        restart_ = true;   // the pages sit at this start, not at last_position_
    return S_OK;
}

// Sorts the wanted channels by node, asks each node once for all of its own, and puts the answers
// back in the order of the caller's list.
HRESULT multi_knv_archive::ReadValuesAt(knv_time t, knv_time x, int count, WORD* channels, std::int32_t a,
                                        knv_arc_attr_list* attributes, knv_arc_record* out, int* status) {
    if (!status || (count > 0 && (!channels || !out))) return E_POINTER;
    if (count < 0) return E_INVALIDARG;
    scratch<std::uint16_t> own;
    scratch<std::int32_t> position;
    scratch<knv_arc_record> result;
    const std::size_t n = static_cast<std::size_t>(count);
    if (!own.allocate(n) || !position.allocate(n) || !result.allocate(n)) return E_OUTOFMEMORY;
    // Channels that name no row are asked of no node, so they keep this empty record.
    for (int i = 0; i < count; ++i) out[i] = knv_arc_record{};
    *status = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        int k = 0;
        for (int j = 0; j < count; ++j) {
            std::uint16_t m = channels[j];
            if (m < rows_.size() && rows_[m].node == static_cast<std::int32_t>(i)) {
                own.get()[k] = rows_[m].channel;
                // For channels 7, 2, 9 with 7 and 9 on this node, position holds 0 and 2, and the
                // node's second answer goes to out[2].
                position.get()[k] = j;
                ++k;
            }
        }
        // A node that owns none of the channels is not asked, so its state cannot fail the call.
        if (k == 0) continue;
        HRESULT hr = nodes_[i]->archive->ReadValuesAt(t, x, k, own.get(), a, attributes, result.get(), status);
        // The first node that fails ends the call. Records from nodes before it stay in out.
        if (FAILED(hr) || *status != 0) return hr;
        for (int l = 0; l < k; ++l) {
            knv_arc_record& r = out[position.get()[l]];
            r = result.get()[l];
            // The node answers with its own channel number, so the merged one is put back.
            r.channel = channels[position.get()[l]];
        }
    }
    return S_OK;
}

HRESULT multi_knv_archive::Reserved7(int, std::int32_t* out1, int, std::int32_t* out2) {
    if (out1) *out1 = 0;
    if (out2) *out2 = 0;
    return S_OK;
}

HRESULT multi_knv_archive::Reserved8(int, int, int, int* status) {
    if (status) *status = 2;
    return E_NOTIMPL;
}

// ---------------------------------------------------------------- IqvChBrowser

HRESULT multi_knv_archive::GetServerCount(int* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT multi_knv_archive::GetServerInfo(int index, knv_server_info* info) {
    // The index counts from 1, while the server's id, which the other calls take, is 0.
    if (index != 1) return E_INVALIDARG;
    if (!info) return E_POINTER;
    info->id = 0;
    return GetServerName(info);
}

HRESULT multi_knv_archive::GetChannelCount(WORD server, int* count) {
    if (!count) return E_POINTER;
    *count = 0;
    if (server != 0) return E_INVALIDARG;
    *count = static_cast<int>(rows_.size());
    return S_OK;
}

HRESULT multi_knv_archive::GetChannelInfos(WORD server, int count, knv_channel_info* infos) {
    if (server != 0 || count < 0 || static_cast<std::size_t>(count) > rows_.size()) return E_INVALIDARG;
    if (count > 0 && !infos) return E_POINTER;
    for (int i = 0; i < count; ++i) {
        infos[i].channel = static_cast<std::uint16_t>(i);
        // The result is not looked at: a channel whose node has no browser keeps its entry with
        // the merged number and does not stop the list.
        GetChannelInfo(&infos[i]);
    }
    return S_OK;
}

HRESULT multi_knv_archive::GetServerInfos(int* count, knv_server_info** infos) {
    if (!count || !infos) return E_POINTER;
    *count = 1;
    *infos = static_cast<knv_server_info*>(CoTaskMemAlloc(sizeof(knv_server_info)));
    if (!*infos) return E_OUTOFMEMORY;
    std::memset(*infos, 0, sizeof(knv_server_info));
    return GetServerInfo(1, *infos);
}

HRESULT multi_knv_archive::GetAllChannelInfos(knv_server_info* server, int* count, knv_channel_info** infos) {
    if (!server || !count || !infos) return E_POINTER;
    if (server->id != 0) return E_INVALIDARG;
    *count = static_cast<int>(rows_.size());
    // At least one byte, so an empty answer is still a block the caller frees.
    *infos = static_cast<knv_channel_info*>(CoTaskMemAlloc(rows_.size() * sizeof(knv_channel_info) + 1));
    if (!*infos) return E_OUTOFMEMORY;
    // Entries start as zeros, so fields that no browser fills do not show old memory.
    std::memset(*infos, 0, rows_.size() * sizeof(knv_channel_info));
    return GetChannelInfos(0, *count, *infos);
}

HRESULT multi_knv_archive::Reserved9(int a, knv_channel_info* info, std::int32_t* out, int b) {
    if (!info || !out) return E_POINTER;
    *out = 0;
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(info->channel, &own);
    if (!n) return E_INVALIDARG;
    if (!n->browser) return E_POINTER;
    // The node's browser gets an info of its own with the translated number, and the caller's info
    // is left as it is.
    knv_channel_info mine{};
    mine.channel = own;
    return n->browser->Reserved9(a, &mine, out, b);
}

HRESULT multi_knv_archive::Reserved10(int a, int b, std::int32_t* out, int c) {
    if (!out) return E_POINTER;
    *out = 0;
    // No channel picks a node here, so the first browser answers for all.
    if (!first_browser_) return E_FAIL;
    return first_browser_->Reserved10(a, b, out, c);
}

HRESULT multi_knv_archive::GetServerName(knv_server_info* info) {
    if (!info) return E_POINTER;
    // The name is emptied before the id is checked, so a wrong id still leaves a terminated
    // string.
    info->name[0] = 0;
    if (info->id != 0) return E_INVALIDARG;
    std::memset(info->name, 0, sizeof info->name);
    // The copy includes the terminator: 8 characters of 2 bytes, 16 bytes in all.
    std::memcpy(info->name, virtual_name, sizeof virtual_name);
    return S_OK;
}

HRESULT multi_knv_archive::GetChannelInfo(knv_channel_info* info) {
    if (!info) return E_POINTER;
    const std::uint16_t merged = info->channel;
    info->word0 = 0;
    info->word30 = 0;
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(merged, &own);
    if (!n) return E_INVALIDARG;
    if (!n->browser) return E_POINTER;
    // The browser reads the channel from the same struct it fills, so the own number is lent to it
    // for the call. The merged number goes back in even when the browser fails.
    info->channel = own;
    HRESULT hr = n->browser->GetChannelInfo(info);
    info->channel = merged;
    return hr;
}

HRESULT multi_knv_archive::Reserved13(WORD* out) {
    if (!out) return E_POINTER;
    *out = 0;
    if (!first_browser_) return E_FAIL;
    return first_browser_->Reserved13(out);
}

HRESULT multi_knv_archive::Reserved14(WORD channel, int a, WORD* out) {
    if (!out) return E_POINTER;
    *out = 0;
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(channel, &own);
    if (!n) return E_INVALIDARG;
    if (!n->browser) return E_POINTER;
    return n->browser->Reserved14(own, a, out);
}

HRESULT multi_knv_archive::Reserved15(WORD channel, WORD* out) {
    if (!out) return E_POINTER;
    *out = 0;
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(channel, &own);
    if (!n) return E_INVALIDARG;
    if (!n->browser) return E_POINTER;
    return n->browser->Reserved15(own, out);
}

// ---------------------------------------------------------------- IqvKNV

HRESULT multi_knv_archive::Reserved3() { return E_FAIL; }
HRESULT multi_knv_archive::Reserved4() { return E_FAIL; }
HRESULT multi_knv_archive::Reserved5() { return E_FAIL; }
HRESULT multi_knv_archive::Reserved6() { return E_FAIL; }
// Current values are not served through the adapter: no node is asked and the arguments stay
// untouched.
HRESULT multi_knv_archive::ReadCurrent(int, knv_value_request*, DWORD*, WORD*) { return E_FAIL; }
HRESULT multi_knv_archive::Reserved8() { return E_FAIL; }
HRESULT multi_knv_archive::Reserved9() { return E_FAIL; }
HRESULT multi_knv_archive::Reserved13() { return E_FAIL; }
HRESULT multi_knv_archive::Reserved14() { return E_FAIL; }

HRESULT multi_knv_archive::WriteValue(int a, WORD channel, BYTE attribute, int value) {
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(channel, &own);
    // For value calls an unknown channel gives E_FAIL, where the browser calls give E_INVALIDARG.
    // E_POINTER means that the row exists but its node has no IqvKNV.
    if (!n) return E_FAIL;
    if (!n->knv) return E_POINTER;
    return n->knv->WriteValue(a, own, attribute, value);
}

HRESULT multi_knv_archive::Reserved11(WORD channel, int a, int b) {
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(channel, &own);
    if (!n) return E_FAIL;
    if (!n->knv) return E_POINTER;
    return n->knv->Reserved11(own, a, b);
}

HRESULT multi_knv_archive::Reserved12(WORD channel, int a, int b) {
    std::uint16_t own = 0;
    multi_arc_node* n = row_node(channel, &own);
    if (!n) return E_FAIL;
    if (!n->knv) return E_POINTER;
    return n->knv->Reserved12(own, a, b);
}

HRESULT multi_knv_archive::GetArchive(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = static_cast<IBwRegArchive*>(this);
    // The pointer handed out carries a reference of its own, which the caller must release.
    AddRef();
    return S_OK;
}

HRESULT multi_knv_archive::Reserved16(int channel, int a) {
    std::uint16_t own = 0;
    // The channel is an int here and may be negative. row_node then finds no row and the call
    // fails.
    multi_arc_node* n = row_node(channel, &own);
    if (!n) return E_FAIL;
    if (!n->knv) return E_POINTER;
    return n->knv->Reserved16(own, a);
}

HRESULT multi_knv_archive::GetState(WORD* state) {
    if (!state) return E_POINTER;
    *state = 1;
    return S_OK;
}
