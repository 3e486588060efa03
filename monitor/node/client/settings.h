// The client's settings from the environment, read at each creation on a
// host: the daemons' port, a call's deadline, the shared token and how the
// daemon is spoken to (TLS and the certificates the client trusts, or in
// clear). A setting that cannot be used is said on stderr and fails the
// creation.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "platform/com/com.h"

namespace knvc {

struct client_settings {
    int port = 0;              // PAGEWELL_KNV_PORT
    int call_seconds = 0;      // PAGEWELL_KNV_DEADLINE
    std::string token;         // read from PAGEWELL_KNV_TOKEN_FILE; empty: none is sent
    // TLS with PAGEWELL_KNV_TLS_CA, or off this host with the system's
    // trusted certificates; in clear to this host, or with PAGEWELL_KNV_INSECURE.
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    std::string credentials_key;   // what they were made of, for the channel pool
    // What the operator may set when no connection comes (empty: nothing).
    std::string connect_hint;
};

// The settings for a daemon on host; S_OK, or what the creation answers.
HRESULT read_client_settings(const std::string& host, client_settings& s);
// The same with the system's trusted certificates read from system_store.
HRESULT read_client_settings(const std::string& host, client_settings& s, const std::string& system_store);

}  // namespace knvc
