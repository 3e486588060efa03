// The node service of a remote node (with its channel browser and event
// manager): the object that creation on a host gives.
#pragma once

#include "monitor/node/client/link.h"

namespace knvc {

// The node on a connected link, as the interface riid.
HRESULT query_remote_node(link_ptr link, REFIID riid, void** out);

}  // namespace knvc
