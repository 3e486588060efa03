// What the node daemon and its client share: the records as messages, the
// successor of an archive key, the token's metadata key and the settings.
//
// A message's numbers are checked against the types they become: the
// knv_from_message conversions answer false when one does not fit (the
// caller answers E_INVALIDARG) and leave the record partly filled.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "monitor/api/qv_records.h"
#include "monitor/node/knv_node.pb.h"

// The metadata entry that carries the shared token.
inline constexpr const char* knv_token_key = "knv-token";
// The metadata entry of a stream that gives the seconds its client waits for
// the stream's first message: the daemon waits no longer for a place for it.
inline constexpr const char* knv_wait_key = "knv-wait";
inline constexpr int knv_default_port = 50551;
// The most channels one archive request may name, and the largest page of
// records one read may ask for.
inline constexpr int knv_max_request_channels = 65536;
inline constexpr int knv_max_page = 65536;

// The largest token the metadata of a call can carry (gRPC's limit of 8 KiB
// is for all the call's metadata together), and the shortest accepted.
inline constexpr std::size_t knv_token_max = 4096;
inline constexpr std::size_t knv_token_min = 16;

// The most entries of one current-value request.
inline constexpr int knv_max_request_values = 65536;

// A number of the wire into the type it becomes; false when it does not fit.
template <class T, class V>
bool knv_fit(V v, T& out) {
    static_assert(std::is_integral_v<V> && std::is_integral_v<T>);
    if (!std::in_range<T>(v)) return false;
    out = static_cast<T>(v);
    return true;
}

// A current-value request; its status byte goes as a number beside it.
void knv_to_message(const knv_value_request& r, std::uint8_t status, pagewell::knv::ValueRequest& m);
bool knv_from_message(const pagewell::knv::ValueRequest& m, knv_value_request& r, std::uint8_t& status);

void knv_to_message(const knv_arc_record& r, pagewell::knv::ArchiveRecord& m);
bool knv_from_message(const pagewell::knv::ArchiveRecord& m, knv_arc_record& r);
bool knv_from_message(const pagewell::knv::Time& m, knv_time& t);
// The attribute numbers of a list, each checked to fit a byte.
bool knv_attrs_from_message(const pagewell::knv::AttrList& m, std::vector<std::uint8_t>& out);
// An attribute list of a request: each number a byte, no more than a
// request's channels; out points into numbers.
bool knv_attr_list_from_message(const pagewell::knv::AttrList& m, std::vector<std::uint8_t>& numbers, knv_arc_attr_list& out);
void knv_to_message(const knv_arc_attr_list& a, pagewell::knv::AttrList& m);
// Channel numbers, each checked to fit 16 bits.
bool knv_channels_from_message(const google::protobuf::RepeatedField<std::uint64_t>& m, std::vector<std::uint16_t>& out);

// A page of archive records as one entry of a RecordPages message on the
// wire (its tag and length first), field by field, in the compact form when
// the client asked for it: measured first, then written straight into room
// of size() bytes. A message is its pages' entries one after another.
class knv_page_entry {
public:
    knv_page_entry(const knv_arc_record* records, int n, std::int64_t hr, std::int64_t status, bool compact);
    std::size_t size() const { return size_; }
    // Bytes of the page itself, after the entry's tag and length.
    std::size_t body_size() const { return body_; }
    void write(unsigned char* out) const;

private:
    const knv_arc_record* r_;
    int n_;
    std::int64_t hr_, status_;
    bool compact_;
    // Entries of each column (0, 1 or n): milliseconds, channel, value,
    // extra, flags, extra2; whether the channel goes as two bytes a record.
    int columns_[6] = {};
    std::uint32_t firsts_[6] = {};
    bool wide_channels_ = false;
    std::size_t steps_ = 0;   // bytes of the seconds' steps
    std::size_t body_ = 0, size_ = 0;
};
// A page of archive records, field by field, in the compact form when the
// client asked for it; the page's hr and status are the caller's.
void knv_page_put(const knv_arc_record* records, int n, pagewell::knv::RecordPage& page, bool compact = false);
// The page's records into out (room for max), from either form; false when
// its lists do not agree with its count or it holds more than max.
bool knv_page_get(const pagewell::knv::RecordPage& page, int max, knv_arc_record* out);

void knv_to_message(const knv_event_record& r, pagewell::knv::EventRecord& m);
bool knv_from_message(const pagewell::knv::EventRecord& m, knv_event_record& r);

void knv_to_message(const knv_event_filter& f, pagewell::knv::EventFilter& m);
bool knv_from_message(const pagewell::knv::EventFilter& m, knv_event_filter& f);

void knv_to_message(const knv_server_info& i, pagewell::knv::ServerInfo& m);
bool knv_from_message(const pagewell::knv::ServerInfo& m, knv_server_info& i);
void knv_to_message(const knv_channel_info& i, pagewell::knv::ChannelInfo& m);
bool knv_from_message(const pagewell::knv::ChannelInfo& m, knv_channel_info& i);

// The smallest key above the record's; false after the largest key.
bool knv_key_successor(const knv_arc_record& r, knv_arc_record& next);

// A secret read from a file that only its owner may read or write: false with
// the reason when the file cannot be read, is readable or writable by others,
// holds no token, or a token shorter than knv_token_min or longer than
// knv_token_max.
bool knv_read_token_file(const std::string& path, std::string& token, std::string& error);
// Compares two tokens in time that does not depend on where they differ.
bool knv_token_equal(const std::string& a, const std::string& b);

// Stops the lock-order graph that the system's gRPC library keeps of its own
// mutexes, a debugging aid that costs each of its locks a look-up.
void knv_no_lock_order_graph();
