// The node's archive server (IBwRegArchive): paged, filtered reads of the
// node's archive file.
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "monitor/faults.h"
#include "monitor/node_data.h"
#include "monitor/servers.h"

namespace {

thread_local std::chrono::steady_clock::time_point t_deadline = std::chrono::steady_clock::time_point::max();

bool past_deadline() {
    return t_deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= t_deadline;
}

// Records read between two looks at the clock and two releases of the
// node's lock, so that a long read lets other readers in.
constexpr std::uint64_t records_between_breaks = 16384;

// A thread's room for the chunks of filtered reads; null when it cannot be had.
knv_arc_record* scratch_records() {
    thread_local std::unique_ptr<knv_arc_record[]> room(new (std::nothrow) knv_arc_record[records_between_breaks]);
    return room.get();
}

// Copies the records of chunk that pass into out from k on, until out holds
// max: each record is stored and only one that passes counts, so the filter's
// answer makes no branch to guess. next: the index after the last one kept.
template <class Pass>
void take_passing(const knv_arc_record* chunk, std::uint64_t keep, std::uint64_t first, knv_arc_record* out, int max, int& k,
                  std::uint64_t& next, Pass pass) {
    for (std::uint64_t j = 0; j < keep && k < max; ++j) {
        const bool p = pass(chunk[j]);
        out[k] = chunk[j];
        k += p;
        next = p ? first + j + 1 : next;
    }
}

// The attributes a read lets through, one bit each (an attribute is six
// bits): every one without a list.
std::uint64_t attribute_bits(const knv_arc_attr_list* attrs) {
    if (!attrs || attrs->count == 0) return ~std::uint64_t(0);
    std::uint64_t bits = 0;
    for (std::int32_t i = 0; i < attrs->count; ++i) bits |= std::uint64_t(1) << (attrs->attributes[i] & knv_arc_attr_mask);
    return bits;
}

// The channels a read lets through: a short list is copied and looked
// through, a long one becomes a set of every channel number. The filter
// holds what it tests, so the loop that stores the records it keeps need
// not read the caller's list again after each store.
class channel_filter {
public:
    explicit channel_filter(const knv_arc_channel_list* channels) : any_(!channels) {
        if (!channels) return;
        if (channels->count <= few) {
            count_ = channels->count;
            std::copy(channels->channels, channels->channels + count_, few_);
            // Low channel numbers, the usual ones, are tested by one look at a bit.
            low_ = std::all_of(few_, few_ + count_, [](std::uint16_t c) { return c < low_channels; });
            if (low_)
                for (std::int32_t i = 0; i < count_; ++i) low_bits_[few_[i] >> 6] |= std::uint64_t(1) << (few_[i] & 63);
            return;
        }
        set_.reset(new (std::nothrow) std::bitset<65536>());
        if (!set_) {   // looked through instead
            list_ = channels;
            return;
        }
        for (std::int32_t i = 0; i < channels->count; ++i) set_->set(channels->channels[i]);
    }
    bool allowed(std::uint16_t c) const {
        if (any_) return true;
        if (low_) return c < low_channels && ((low_bits_[c >> 6 & (low_words - 1)] >> (c & 63)) & 1) != 0;
        if (set_) return set_->test(c);
        if (list_) return std::find(list_->channels, list_->channels + list_->count, c) != list_->channels + list_->count;
        for (std::int32_t i = 0; i < count_; ++i)
            if (few_[i] == c) return true;
        return false;
    }

private:
    static constexpr std::int32_t few = 16;
    static constexpr std::uint16_t low_channels = 4096;
    static constexpr std::size_t low_words = low_channels / 64;
    bool any_, low_ = false;
    std::uint64_t low_bits_[low_words] = {};
    std::int32_t count_ = 0;
    std::uint16_t few_[few] = {};
    const knv_arc_channel_list* list_ = nullptr;
    std::unique_ptr<std::bitset<65536>> set_;
};

class qv_archive final : public com_object<IBwRegArchive> {
public:
    explicit qv_archive(std::shared_ptr<qv_node_data> node) : node_(std::move(node)) {}

    HRESULT GetTimeRange(knv_time* first, knv_time* last, int* status) override {
        QV_ENTER("IBwRegArchive::GetTimeRange", node_->name());
        if (!first || !last || !status) return E_POINTER;
        node_->catch_up();
        std::unique_lock<std::mutex> g = archive_lock();
        *first = knv_time{0, 0};
        *last = knv_time{0, 0};
        std::uint64_t n = node_->archive().count();
        knv_arc_record a, b;
        if (n == 0 || !node_->archive().read(0, 1, &a) || !node_->archive().read(n - 1, 1, &b)) {
            *status = 2;
            return S_OK;
        }
        *first = knv_time{a.seconds, a.milliseconds};
        *last = knv_time{b.seconds, b.milliseconds};
        *status = qv_hit.armed ? qv_hit.status : 0;
        return S_OK;
    }

    HRESULT GetChannelList(WORD start, int max, int* count, WORD* channels, int* status) override {
        QV_ENTER("IBwRegArchive::GetChannelList", node_->name());
        if (!count || !status || (max > 0 && !channels)) return E_POINTER;
        if (max < 0) return E_INVALIDARG;
        *count = 0;
        int k = 0;
        for (std::uint16_t c : node_->channels()) {
            if (c < start) continue;
            if (k >= max) break;
            channels[k++] = c;
        }
        *count = k;
        *status = qv_hit.armed ? qv_hit.status : 0;
        return S_OK;
    }

    HRESULT ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t, knv_arc_channel_list* channels,
                        knv_arc_attr_list* attrs, int max, int* count, knv_arc_record* records, int* status) override {
        QV_ENTER("IBwRegArchive::ReadRecords", node_->name());
        if (!start || !end || !count || !status || (max > 0 && !records)) return E_POINTER;
        if (max < 0 || (channels && (channels->count < 0 || (channels->count > 0 && !channels->channels))) ||
            (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes))))
            return E_INVALIDARG;
        *count = 0;
        if (qv_hit.armed && qv_hit.status) {
            *status = qv_hit.status;
            return S_OK;
        }
        node_->catch_up();
        std::unique_lock<std::mutex> g = archive_lock();
        auto& f = node_->archive();
        const channel_filter filter(channels);
        const std::uint64_t attr_bits = attribute_bits(attrs);
        auto passes = [&filter, attr_bits](const knv_arc_record& r) {
            return ((attr_bits >> (r.flags & knv_arc_attr_mask)) & 1) != 0 && filter.allowed(r.channel);
        };
        const bool all = !channels && (!attrs || attrs->count == 0);
        const bool one_channel = channels && channels->count == 1;
        // A filtered read looks through chunks of its own, sized by what it
        // kept so far, rather than ever smaller ones in the caller's room
        // left; without that room it reads in place.
        knv_arc_record* scratch = all ? nullptr : scratch_records();
        std::uint64_t total = f.count();
        std::uint64_t i = f.lower_bound(*start, total, &hints_);
        // A read of one channel goes through the stretch its positions cover
        // from one of its records to the next.
        std::shared_ptr<const qv_channel_positions> positions;
        const std::vector<std::uint32_t>* list = nullptr;   // the channel's, null when it has none there
        if (scratch && one_channel && i < total && max > 0) {
            // Making them reads the archive: the node's other callers are let in meanwhile.
            const bool held = g.owns_lock();
            if (held) g.unlock();
            positions = f.channel_positions(total, past_deadline);
            if (held) g.lock();
            list = positions ? positions->of(channels->channels[0]) : nullptr;
            // A channel that holds most of the records is read as fast by looking through them all.
            if (list && list->size() * 2 > positions->to() - positions->from()) positions.reset();
        }
        std::uint64_t since_break = 0, looked = 0, scanned = 0, seen = 0;
        int k = 0;
        // Records to look at for the left room of the page, by what those
        // looked at so far gave: the room itself at first.
        auto to_fill = [&k](std::uint64_t left, std::uint64_t so_far) {
            return k > 0 ? left * so_far / static_cast<std::uint64_t>(k) + left / 4 + 64 : (so_far ? records_between_breaks : left);
        };
        std::uint64_t next = i;   // after the last record kept
        const knv_arc_record* after_last = nullptr;   // the record at next, when read
        bool done = false;
        while (!done && i < total && k < max) {
            // Records before i stay as they are while the lock is let go: the archive only grows.
            if (since_break >= records_between_breaks) {
                since_break = 0;
                bool held = g.owns_lock();
                if (held) g.unlock();
                if (past_deadline()) return qv_call_timed_out;
                if (held) g.lock();
            }
            const auto left = static_cast<std::uint64_t>(max - k);
            if (positions && i >= positions->from() && i < positions->to()) {
                const std::uint16_t c = channels->channels[0];
                const std::uint64_t base = positions->from();
                const auto rel = static_cast<std::uint32_t>(i - base);
                auto it = list ? std::lower_bound(list->begin(), list->end(), rel) : std::vector<std::uint32_t>::const_iterator{};
                if (!list || it == list->end()) {   // none of the channel's records in the rest of the stretch
                    i = positions->to();
                    continue;
                }
                // The channel's next records within one read of the records
                // between breaks: as many as the page has room for, or when the
                // attributes let only some of them through, as many as those
                // seen so far say it takes to fill it.
                const std::uint32_t first = *it;
                const std::uint64_t take = attr_bits != ~std::uint64_t(0) ? to_fill(left, seen) : left;
                auto stop = static_cast<std::uint64_t>(list->end() - it) > take ? it + static_cast<std::ptrdiff_t>(take) : list->end();
                stop = std::lower_bound(it, stop, first + static_cast<std::uint32_t>(records_between_breaks));
                const std::uint64_t n = *(stop - 1) - first + 1;
                since_break += n;
                looked += n;
                if (!f.read(base + first, n, scratch)) return E_FAIL;
                // In key order only records after the end key need cutting.
                if (knv_arc_key_compare(scratch[*(stop - 1) - first], *end) > 0) {
                    done = true;
                    stop = std::partition_point(it, stop, [&](std::uint32_t p) { return knv_arc_key_compare(scratch[p - first], *end) <= 0; });
                }
                // The channel is tested too: a file written anew in place under
                // the positions gives no other channel's records.
                for (auto p = it; p != stop && k < max; ++p) {
                    ++seen;
                    const knv_arc_record& r = scratch[*p - first];
                    const bool pass = r.channel == c && ((attr_bits >> (r.flags & knv_arc_attr_mask)) & 1) != 0;
                    records[k] = r;
                    k += pass;
                    next = pass ? base + *p + 1 : next;
                }
                after_last = k > 0 && next >= base + first && next < base + first + n ? &scratch[next - base - first] : nullptr;
                if (stop != it) i = base + *(stop - 1) + 1;
                continue;
            }
            const std::uint64_t want = scratch ? to_fill(left, looked) : left;
            std::uint64_t n = std::min<std::uint64_t>({total - i, want, records_between_breaks});
            // A scan up to the stretch of the positions goes on through them.
            if (positions && i < positions->from()) n = std::min<std::uint64_t>(n, positions->from() - i);
            scanned += n;
            since_break += n;
            looked += n;
            knv_arc_record* chunk = scratch ? scratch : records + k;
            if (!f.read(i, n, chunk)) return E_FAIL;
            // In key order only a chunk that passes the end key needs cutting.
            std::uint64_t keep = n;
            if (knv_arc_key_compare(chunk[n - 1], *end) > 0) {
                done = true;
                std::uint64_t lo = 0, hi = n;
                while (lo < hi) {
                    std::uint64_t mid = lo + (hi - lo) / 2;
                    if (knv_arc_key_compare(chunk[mid], *end) > 0) hi = mid; else lo = mid + 1;
                }
                keep = lo;
            }
            if (all) {   // read in place, and every record passes
                k += static_cast<int>(keep);
                if (keep) next = i + keep;
            } else if (scratch && one_channel) {
                const std::uint16_t c = channels->channels[0];
                take_passing(chunk, keep, i, records, max, k, next, [c, attr_bits](const knv_arc_record& r) {
                    return r.channel == c && ((attr_bits >> (r.flags & knv_arc_attr_mask)) & 1) != 0;
                });
            } else if (scratch) {
                take_passing(chunk, keep, i, records, max, k, next, passes);
            } else {   // filtered in place: records after the last one kept stay as they are
                for (std::uint64_t j = 0; j < keep && k < max; ++j) {
                    const knv_arc_record& r = chunk[j];
                    if (passes(r)) {
                        if (records + k != &r) records[k] = r;
                        ++k;
                        next = i + j + 1;
                    }
                }
            }
            after_last = k > 0 && next >= i && next < i + n ? &chunk[next - i] : nullptr;
            i += n;
        }
        if (scratch && one_channel) f.looked_through(scanned);
        if (k > 0) hints_.remember(next, records[k - 1], after_last);
        *count = k;
        *status = 0;
        return S_OK;
    }

    HRESULT ReadValuesAt(knv_time t, knv_time x, int count, WORD* channels, std::int32_t, knv_arc_attr_list* attrs,
                         knv_arc_record* records, int* status) override {
        QV_ENTER("IBwRegArchive::ReadValuesAt", node_->name());
        if (!status || (count > 0 && (!channels || !records))) return E_POINTER;
        if (count < 0 || (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes)))) return E_INVALIDARG;
        for (int i = 0; i < count; ++i) records[i] = knv_arc_record{};
        if (qv_hit.armed && qv_hit.status) {
            *status = qv_hit.status;
            return S_OK;
        }
        node_->catch_up();
        std::unique_lock<std::mutex> g = archive_lock();
        auto& f = node_->archive();
        std::uint64_t total = f.count();
        // Everything at or before t; x (when given) is the earliest time looked at.
        knv_arc_record after{};
        after.seconds = t.seconds;
        after.milliseconds = t.milliseconds & knv_ms_mask;
        after.channel = 0xFFFF;
        after.flags = knv_arc_attr_mask;
        std::uint64_t upper = f.lower_bound(after, total, &hints_);
        if (upper < total) {
            knv_arc_record r;
            if (f.read(upper, 1, &r) && knv_arc_key_compare(r, after) == 0) ++upper;
        }
        knv_arc_record floor_key{};
        floor_key.seconds = x.seconds;
        floor_key.milliseconds = x.milliseconds & knv_ms_mask;
        // One backward pass from t serves every channel asked for: each
        // (channel, attribute) asked for leads to the entries that want it,
        // and leaves the table once found.
        auto key_of = [](std::uint16_t channel, std::uint8_t attribute) { return (std::uint32_t(channel) << 8) | attribute; };
        std::unordered_map<std::uint32_t, int> first_entry;
        std::vector<int> next_entry;
        try {
            next_entry.assign(static_cast<std::size_t>(count), -1);
            first_entry.reserve(static_cast<std::size_t>(count));
            for (int i = count; i-- > 0;) {
                std::uint8_t want = attrs && i < attrs->count ? static_cast<std::uint8_t>(attrs->attributes[i] & knv_arc_attr_mask) : 0;
                auto [it, fresh] = first_entry.try_emplace(key_of(channels[i], want), i);
                if (!fresh) {
                    next_entry[static_cast<std::size_t>(i)] = it->second;
                    it->second = i;
                }
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        knv_arc_record buf[256];
        std::uint64_t pos = upper, since_break = 0;
        while (pos > 0 && !first_entry.empty()) {
            // Records below pos stay as they are while the lock is let go: the archive only grows.
            if (since_break >= records_between_breaks) {
                since_break = 0;
                bool held = g.owns_lock();
                if (held) g.unlock();
                if (past_deadline()) return qv_call_timed_out;
                if (held) g.lock();
            }
            std::uint64_t n = std::min<std::uint64_t>(pos, sizeof buf / sizeof buf[0]);
            since_break += n;
            if (!f.read(pos - n, n, buf)) return E_FAIL;
            for (std::uint64_t j = n; j-- > 0 && !first_entry.empty();) {
                const knv_arc_record& r = buf[j];
                if (x.seconds && knv_arc_key_compare(r, floor_key) < 0) {
                    first_entry.clear();
                    break;
                }
                auto it = first_entry.find(key_of(r.channel, r.flags & knv_arc_attr_mask));
                if (it == first_entry.end()) continue;
                for (int i = it->second; i >= 0; i = next_entry[static_cast<std::size_t>(i)]) records[i] = r;
                first_entry.erase(it);
            }
            pos -= n;
        }
        *status = 0;
        return S_OK;
    }

    HRESULT Reserved7(int, std::int32_t*, int, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT Reserved8(int, int, int, int* status) override {
        if (status) *status = 2;
        return E_NOTIMPL;
    }

private:
    // The node's lock when its archive may grow in this process, else none.
    std::unique_lock<std::mutex> archive_lock() {
        return node_->live() ? std::unique_lock<std::mutex>(node_->archive_lock()) : std::unique_lock<std::mutex>();
    }

    std::shared_ptr<qv_node_data> node_;
    qv_archive_hints hints_;
};

}  // namespace

void qv_set_call_deadline(std::chrono::steady_clock::time_point deadline) { t_deadline = deadline; }

IUnknown* qv_new_archive(std::shared_ptr<qv_node_data> node) { return (new qv_archive(std::move(node)))->unknown(); }
