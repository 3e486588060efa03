// What the node daemon and its client share: the records as messages, the
// successor of an archive key, the token's metadata key and the settings.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/api/qv_records.h"
#include "monitor/node/knv_node.pb.h"

// The metadata entry that carries the shared token.
inline constexpr const char* knv_token_key = "knv-token";
inline constexpr int knv_default_port = 50551;

void knv_to_message(const knv_arc_record& r, pagewell::knv::ArchiveRecord& m);
void knv_from_message(const pagewell::knv::ArchiveRecord& m, knv_arc_record& r);

// A page of archive records, field by field; the page's hr and status are the caller's.
void knv_page_put(const knv_arc_record* records, int n, pagewell::knv::RecordPage& page);
// The page's records into out (room for max); false when its lists do not
// agree with its count or it holds more than max.
bool knv_page_get(const pagewell::knv::RecordPage& page, int max, knv_arc_record* out);

void knv_to_message(const knv_event_record& r, pagewell::knv::EventRecord& m);
void knv_from_message(const pagewell::knv::EventRecord& m, knv_event_record& r);

void knv_to_message(const knv_event_filter& f, pagewell::knv::EventFilter& m);
void knv_from_message(const pagewell::knv::EventFilter& m, knv_event_filter& f);

void knv_to_message(const knv_server_info& i, pagewell::knv::ServerInfo& m);
void knv_from_message(const pagewell::knv::ServerInfo& m, knv_server_info& i);
void knv_to_message(const knv_channel_info& i, pagewell::knv::ChannelInfo& m);
void knv_from_message(const pagewell::knv::ChannelInfo& m, knv_channel_info& i);

// The smallest key above the record's; false after the largest key.
bool knv_key_successor(const knv_arc_record& r, knv_arc_record& next);

// A secret read from a file that only its owner may read: false with the
// reason when the file cannot be read, is readable by others or holds no token.
bool knv_read_token_file(const std::string& path, std::string& token, std::string& error);
// Compares two tokens in time that does not depend on where they differ.
bool knv_token_equal(const std::string& a, const std::string& b);
