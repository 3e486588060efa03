// What the client checks of the daemon's replies before it trusts them. Each
// check gives the fault that makes a reply untrustworthy, or nothing: a
// daemon that answered so could keep a reader going round for ever, or hand
// it values of channels it did not ask for.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/api/qv_records.h"
#include "monitor/node/knv_node.pb.h"

namespace knvc {

// A record's key, for a message ("1772355600.000 channel 0 attribute 0").
std::string key_text(const knv_arc_record& k);

// "N WHAT where at most MAX were asked for": a list longer than asked for.
std::string more_than_asked(std::int64_t n, const char* what, std::int64_t max);

// A page of a read from start to end: a record before the key the page was
// read from, one out of key order (equal keys may follow one another), or
// one past the end key.
std::string page_fault(const knv_arc_record* records, int n, const knv_arc_key& start, const knv_arc_key& end);

// Values at t: record i (when it holds a value) not of channel i and its
// attribute, or after t.
std::string values_at_fault(const knv_arc_record* records, int n, const WORD* channels, const knv_arc_attr_list* attrs, knv_time t);

// Current values: another number of answers than requests, or answer i for
// another channel than request i.
std::string current_fault(const pagewell::knv::ReadCurrentRequest& req, const pagewell::knv::ReadCurrentReply& rep);

// An event log's answer: more records than asked for (max), or records not
// in the order of their ids, which grow along the log; none below first_id
// (after a bookmark none comes before it).
std::string events_fault(const pagewell::knv::EventLogReply2& rep, int max, std::uint64_t first_id);

}  // namespace knvc
