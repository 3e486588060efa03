// The client side of the node daemon: creation on a named host gives a proxy
// whose calls go to the daemon on that host. A call that cannot reach the
// daemon answers the HRESULT a remote server that cannot be reached gives.
//
// Settings: PAGEWELL_KNV_PORT (the daemon's port, default 50551),
// PAGEWELL_KNV_TOKEN_FILE (the shared token; a file that others than its owner
// may read is refused), PAGEWELL_KNV_TLS_CA (trusted certificates in PEM: the
// connection uses TLS and checks the daemon's certificate against them). Off
// this host the connection uses TLS in any case, checked against the system's
// trusted certificates when PAGEWELL_KNV_TLS_CA is unset, unless
// PAGEWELL_KNV_INSECURE=1 says to speak in clear there.
#pragma once

#include <functional>
#include <string_view>

#include "platform/com/com.h"

HRESULT knv_remote_create(std::u16string_view host, REFCLSID clsid, REFIID riid, void** out);

// Waits (a few seconds at most) until gRPC, no longer used by anything of this
// process, has ended all its threads: at the end of a program, so that the
// libraries whose state those threads hold are not cleaned up under them.
void knv_wait_for_grpc_end();

// What a failed call's gRPC status code becomes.
HRESULT knv_status_to_hresult(int grpc_code);

// For tests: called with the method's name before each call goes out.
void knv_client_set_call_hook(std::function<void(const char* method)> hook);
