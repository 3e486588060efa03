// The method table: what the daemon knows of each method of the protocol,
// the largest request it takes and what answers it.
#pragma once

#include <cstddef>
#include <string>

#include "monitor/node/daemon/call.h"

namespace knvd {

struct method_entry {
    const char* name;
    std::size_t max_request;
    void (*run)(node_service& service, const call_ptr& c);
};

// The entry of a call's method ("/pagewell.knv.KnvNode/Open"); null for one
// the protocol does not have.
const method_entry* find_method(const std::string& path);

}  // namespace knvd
