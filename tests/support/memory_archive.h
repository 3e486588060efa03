// A node archive held in memory: sorted records, read as the runtime reads
// (binary search for the start key, channel and attribute lists, up to the end
// key). Tests script its failures; the merge benchmark feeds the adapter with it.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "monitor/api/qv_interfaces.h"

// Holds records sorted under one comparison and answers range reads by binary search with that
// same comparison, so sorting and lookup cannot disagree. Each ReadRecords call starts from the
// key it is given; the position kept from the read before serves only to count reads that carry on
// from it. Tests set the public failure fields before a read and look at the counters after it.
inline bool memory_archive_less(const knv_arc_record& a, const knv_arc_record& b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    // Bits outside the mask do not count: records that differ only there compare equal and keep
    // the order they were given in.
    if ((a.milliseconds & knv_ms_mask) != (b.milliseconds & knv_ms_mask))
        return (a.milliseconds & knv_ms_mask) < (b.milliseconds & knv_ms_mask);
    if (a.channel != b.channel) return a.channel < b.channel;
    return (a.flags & knv_arc_attr_mask) < (b.flags & knv_arc_attr_mask);
}

class memory_archive final : public com_object<IBwRegArchive> {
public:
    explicit memory_archive(std::vector<knv_arc_record> records) : records_(std::move(records)) {
        std::stable_sort(records_.begin(), records_.end(), memory_archive_less);
    }

    HRESULT GetTimeRange(knv_time* first, knv_time* last, int* status) override {
        // An empty archive is still a successful call: status 2 tells it, and first and last stay
        // unwritten.
        if (records_.empty()) {
            *status = 2;
            return S_OK;
        }
        *first = knv_time{records_.front().seconds, records_.front().milliseconds};
        *last = knv_time{records_.back().seconds, records_.back().milliseconds};
        *status = 0;
        return S_OK;
    }
    HRESULT GetChannelList(WORD, int, int* count, WORD*, int* status) override {
        *count = 0;
        *status = 0;
        return S_OK;
    }
    HRESULT ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t, knv_arc_channel_list* channels,
                        knv_arc_attr_list*, int max, int* count, knv_arc_record* out, int* status) override {
        ++reads;
        last_start = *start;
        // A failing read is counted and its start key noted, but next_, count and out stay as they
        // were, so a retry from the same key can still count as continued.
        if (fail_reads > 0) {
            --fail_reads;
            *status = 0;
            return fail_hr;
        }
        auto it = std::lower_bound(records_.begin(), records_.end(), *start, memory_archive_less);
        // Both keys are inclusive. Searching from it onward gives an empty range, not a reversed
        // one, when end lies before start.
        auto stop = std::upper_bound(it, records_.end(), *end, memory_archive_less);
        if (reads > 1 && it - records_.begin() == next_) ++continued;
        int k = 0;
        if (!channels || ignore_channel_list) {
            // Without a filter the range is copied in one piece; k is 0 when it may be the end,
            // which must not be dereferenced.
            k = static_cast<int>(std::min<std::ptrdiff_t>(stop - it, max));
            if (k > 0) std::memcpy(out, &*it, std::size_t(k) * sizeof(knv_arc_record));
            it += k;
        } else {
            // max limits the matches, not the records looked at: with max 2 and channels 1, 7, 1,
            // 1 filtered for 1, the loop stops at index 3, and next_ becomes 3.
            for (; it != stop && k < max; ++it)
                if (std::find(channels->channels, channels->channels + channels->count, it->channel) !=
                    channels->channels + channels->count)
                    out[k++] = *it;
        }
        next_ = it - records_.begin();
        *count = k;
        *status = 0;
        return S_OK;
    }
    HRESULT ReadValuesAt(knv_time t, knv_time, int count, WORD* channels, std::int32_t, knv_arc_attr_list*,
                         knv_arc_record* out, int* status) override {
        for (int i = 0; i < count; ++i) {
            out[i] = knv_arc_record{};
            // The records are sorted, so the last match that overwrites out[i] is the latest. Only
            // whole seconds are compared: for 10 s 200 ms, a record at 10 s 900 ms still counts. A
            // channel without a match gets a zeroed record.
            for (const auto& r : records_)
                if (r.channel == channels[i] && r.seconds <= t.seconds) out[i] = r;
        }
        *status = 0;
        return S_OK;
    }
    HRESULT Reserved7(int, std::int32_t*, int, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT Reserved8(int, int, int, int*) override { return E_NOTIMPL; }

    int reads = 0;
    int fail_reads = 0;
    HRESULT fail_hr = E_FAIL;
    bool ignore_channel_list = false;   // answers records of every channel
    knv_arc_record last_start{};
    // Reads that started right after the last record the read before looked at.
    int continued = 0;

private:
    std::vector<knv_arc_record> records_;
    std::ptrdiff_t next_ = -1;
};

inline knv_arc_record arc_record(std::uint32_t seconds, std::uint16_t ms, std::uint16_t channel, float value,
                                 std::uint8_t attribute = 0) {
    knv_arc_record r{};
    r.seconds = seconds;
    r.milliseconds = ms;
    r.channel = channel;
    // The value field takes the float's four bytes as they are, without conversion.
    std::memcpy(r.value, &value, 4);
    r.flags = attribute;
    return r;
}
