// The checks of the daemon's replies.
#include "monitor/node/client/reply_checks.h"

#include <algorithm>
#include <cstdio>

#include "platform/com/com.h"

namespace knvc {

namespace pb = pagewell::knv;

// Compares a daemon's reply with what was asked and returns a sentence on the first fault found,
// or an empty string. The checks keep no state and change nothing; what a fault leads to is up to
// the caller, as in the node proxy's ReadCurrent, which passes it to bad_reply. The checks of
// archive records name the record by its key through key_text.
std::string key_text(const knv_arc_record& k) {
    char b[64];
    std::snprintf(b, sizeof b, "%u.%03u channel %u attribute %u", static_cast<unsigned>(k.seconds),
                  static_cast<unsigned>(k.milliseconds & knv_ms_mask), static_cast<unsigned>(k.channel),
                  static_cast<unsigned>(k.flags & knv_arc_attr_mask));
    return b;
}

std::string more_than_asked(std::int64_t n, const char* what, std::int64_t max) {
    return std::to_string(n) + " " + what + " where at most " + std::to_string(max) + " were asked for";
}

std::string page_fault(const knv_arc_record* records, int n, const knv_arc_key& start, const knv_arc_key& end) {
    // Starting from the start key lets one comparison serve both rules. For one channel and
    // attribute read from 100.000, records at 100.000, 100.500 and 100.200 fail at record 2, while
    // equal neighbours pass.
    const knv_arc_record* before = &start;
    for (int i = 0; i < n; ++i) {
        if (knv_arc_key_compare(records[i], *before) < 0)
            return "record " + std::to_string(i) + " of a page (" + key_text(records[i]) + ") is before " +
                   (i == 0 ? "the key it was read from (" + key_text(start) + ")" : "the one before it");
        before = &records[i];
    }
    // In key order only the last can pass the end.
    if (n > 0 && knv_arc_key_compare(records[n - 1], end) > 0)
        return "record " + std::to_string(n - 1) + " of a page (" + key_text(records[n - 1]) + ") is past the end key (" +
               key_text(end) + ")";
    return {};
}

std::string values_at_fault(const knv_arc_record* records, int n, const WORD* channels, const knv_arc_attr_list* attrs, knv_time t) {
    knv_arc_record at{};
    at.seconds = t.seconds;
    at.milliseconds = static_cast<std::uint16_t>(t.milliseconds & knv_ms_mask);
    // With the highest channel and attribute, this is the greatest key at time t. A record of any
    // channel at exactly t therefore passes, and only a later time compares greater.
    at.channel = 0xFFFF;
    at.flags = knv_arc_attr_mask;
    for (int i = 0; i < n; ++i) {
        const knv_arc_record& r = records[i];
        if (r.seconds == 0) continue;   // no value
        // Without a list, or past its end, attribute 0 is expected.
        unsigned want = attrs && i < attrs->count ? attrs->attributes[i] & knv_arc_attr_mask : 0;
        if (r.channel != channels[i] || (r.flags & knv_arc_attr_mask) != want)
            return "value " + std::to_string(i) + " (" + key_text(r) + ") is not of channel " + std::to_string(channels[i]) +
                   " attribute " + std::to_string(want);
        if (knv_arc_key_compare(r, at) > 0)
            return "value " + std::to_string(i) + " (" + key_text(r) + ") is after the time asked for";
    }
    return {};
}

std::string current_fault(const pb::ReadCurrentRequest& req, const pb::ReadCurrentReply& rep) {
    int count = req.requests_size();
    // Too many answers are a fault in any case, too few only on success: two answers to three
    // requests pass with a failed hr.
    if (rep.requests_size() > count || (SUCCEEDED(rep.hr()) && rep.requests_size() < count))
        return std::to_string(rep.requests_size()) + " current values for " + std::to_string(count) + " requests";
    for (int i = 0; i < rep.requests_size(); ++i) {
        // Answers are matched by position, so the right values in another order are a fault too.
        const pb::ValueRequest &a = rep.requests(i), &q = req.requests(i);
        if (a.channel() != q.channel() || a.attribute() != q.attribute() || a.node() != q.node())
            return "current value " + std::to_string(i) + " is of channel " + std::to_string(a.channel()) + " attribute " +
                   std::to_string(a.attribute()) + " where channel " + std::to_string(q.channel()) + " attribute " +
                   std::to_string(q.attribute()) + " was asked for";
    }
    return {};
}

std::string events_fault(const pb::EventLogReply2& rep, int max, std::uint64_t first_id) {
    // A negative max counts as 0, so a single record is then too many.
    if (rep.records_size() > std::max(max, 0))
        return more_than_asked(rep.records_size(), "events", max);
    // The lowest id the next record may have. From a first_id of 10, the ids 10, 12, 12 fail at
    // the third, where the floor is 13: gaps are allowed, repeats are not.
    std::uint64_t floor = first_id;
    for (int i = 0; i < rep.records_size(); ++i) {
        std::uint64_t id = rep.records(i).id();
        if (id < floor) return "event " + std::to_string(i) + " (id " + std::to_string(id) + ") is out of the log's order";
        floor = id + 1;
    }
    return {};
}

}  // namespace knvc
