// The archive of a remote node: its answers come from the daemon, its
// records as a stream of pages (page_stream).
#pragma once

#include "monitor/node/client/link.h"

namespace knvc {

// A new archive proxy on link (one reference).
IUnknown* new_remote_archive(link_ptr link);

}  // namespace knvc
