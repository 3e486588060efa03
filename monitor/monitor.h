// The stand-in runtime monitor as tests, tools and the demo runner see it.
// Product code includes only monitor/api/.
#pragma once

#include <chrono>
#include <string>

#include "monitor/api/qv_servers.h"
#include "platform/com/com.h"

// The data folder that the node service created on this computer serves
// (start-up default: the PAGEWELL_KNV_NODE environment variable). Empty: no
// node runs here, and creating the node service fails.
void qv_set_local_node(const std::string& folder);
std::string qv_local_node();

// A node service for a data folder, as local creation makes it (the node daemon
// serves its nodes with these).
HRESULT qv_create_node_service(const std::string& folder, REFIID riid, void** out);

// Serves a node data folder as if a node daemon ran on the named host (in this
// process). Creation on a host not served here goes to the node daemon on that
// host (monitor/node). An empty folder stops serving that host.
void qv_serve_host(const std::string& host, const std::string& folder);
void qv_stop_serving_hosts();

// The time after which no one waits for the archive reads of this thread any
// more (a node daemon sets it from its call's deadline): a long read stops
// there and answers qv_call_timed_out. time_point::max(): no limit.
void qv_set_call_deadline(std::chrono::steady_clock::time_point deadline);
inline constexpr HRESULT qv_call_timed_out = hresult_of(0x800705B4u);   // ERROR_TIMEOUT

// The clock that drives the nodes' live values, archives and events, in
// seconds since 1970; 0 (the default) is the system clock. A node opened while
// it is set makes its hour of history up to that moment and stands there, as
// a node started then would show itself: the demo plant at a known time.
void qv_set_node_clock(double seconds);

// Converts an archive text file into the binary archive file; false with a
// message on a malformed line or an I/O failure.
bool qv_build_archive(const std::string& text_path, const std::string& bin_path, std::string& error);
// Writes the binary archive as text (one record a line, as qv_build_archive reads it).
bool qv_dump_archive(const std::string& bin_path, std::string& out, std::string& error);

// Fault injection: the next `times` calls of a method ("IqvKNV::ReadCurrent")
// answer hr (when it is not S_OK) or report `status` where the method has a
// status (archive reads; the event log's delivery by OnStatus). `silent`: an
// event request succeeds and nothing is ever delivered. `node`, when not
// empty, limits the fault to the servers of that node (its data folder's
// name, or for project servers the node's name).
struct qv_fault {
    int times = 1;
    HRESULT hr = S_OK;
    int status = 0;
    bool silent = false;
    std::string node;
};
void qv_fault_set(const std::string& method, const qv_fault& fault);
// Calls made of a method since the last reset.
long qv_calls(const std::string& method);
// Clears every fault and every count.
void qv_faults_reset();
