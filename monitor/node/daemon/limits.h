// The node daemon's limits, in one place: what one client, one peer address
// and all of them together may hold of the daemon, and how large each kind of
// request may be. monitor/node/README.md lists them for the operator.
#pragma once

#include <chrono>
#include <cstddef>

#include "monitor/node/knv_wire.h"

namespace knvd {

// Sessions of the daemon, and of one peer (its address). A session that no
// call holds (Hold) goes once no call used it for unheld_limit
// (PAGEWELL_KNV_SESSION_TIMEOUT): a client holds its session right after
// Open, so one that never does, or ended before, holds nothing for long.
constexpr std::size_t max_sessions = 1024;
constexpr std::size_t max_peer_sessions = 256;
constexpr auto unheld_limit = std::chrono::seconds(10);
// Event logs one session may hold.
constexpr std::size_t max_logs = 64;

// Archive streams open at once, of one session, of one peer and of the daemon.
constexpr int max_session_streams = 4;
constexpr int max_peer_streams = 32;
constexpr int max_streams = 64;
// How long a stream waits for a place when its client does not say how long
// it waits for the stream's first message (metadata knv_wait_key).
constexpr auto stream_slot_wait = std::chrono::seconds(2);
// A stream that held its place this long gives it up to one that waits
// (PAGEWELL_KNV_STREAM_TURN); the waiters' first stream_turn_scan are
// looked at each time.
constexpr auto stream_turn = std::chrono::seconds(5);
constexpr std::size_t stream_turn_scan = 256;
// Records of one message of a stream, and messages read ahead.
constexpr std::size_t message_records = 32 * 1024;
constexpr std::size_t messages_ahead = 2;

// The largest request of each kind of call, in bytes: a current-value
// request of the most entries, an archive request of the most channels and
// attributes, and the rest, whose requests are small.
constexpr std::size_t max_small_request = 4096;
constexpr std::size_t max_values_request = std::size_t(knv_max_request_values) * 20 + 64;
constexpr std::size_t max_archive_request = std::size_t(knv_max_request_channels) * 5 + 1024;

// Entries of a request that is answered on its transport thread at most.
constexpr int quick_entries = 256;
// Steps an event log request may carry, done before it.
constexpr int max_log_steps = 8;
// A call's work ends by then even when its client set no deadline.
constexpr auto longest_call = std::chrono::seconds(60);

// Refused calls that wait to be answered; past them a refusal is answered at once.
constexpr int max_delayed_refusals = 1024;
// Refusals of one peer: remembered this long, reported once in it.
constexpr auto refusal_memory = std::chrono::minutes(1);
constexpr std::size_t max_refusing_peers = 4096;

// Connections: descriptors kept free below the open-file limit (for the
// nodes' files and the transport's own; a quarter of a small limit); of
// the connections, those that made no call with the token yet (at most half
// of all), and how long one may go without one
// (PAGEWELL_KNV_CONNECTION_TIMEOUT).
constexpr long descriptor_reserve = 64;
constexpr std::size_t max_unproven_connections = 256;
constexpr auto connection_timeout = std::chrono::seconds(10);

}  // namespace knvd
