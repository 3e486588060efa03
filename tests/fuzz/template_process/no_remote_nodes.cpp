// The fuzzer's plant is served in process: a host it does not serve is one
// that cannot be reached, as when its node daemon is down. This stands in for
// the node daemon's client, which would pull in gRPC.
#include "monitor/node/knv_client.h"

HRESULT knv_remote_create(std::u16string_view, REFCLSID, REFIID, void** out) {
    if (out) *out = nullptr;
    return HR_RPC_SERVER_UNAVAILABLE;
}
