// The client's settings from the environment, read at each creation on a
// host: the daemons' port, a call's deadline, the shared token and the
// certificates the client trusts. A setting that cannot be used is said on
// stderr and fails the creation.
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
    std::shared_ptr<grpc::ChannelCredentials> credentials;   // TLS with PAGEWELL_KNV_TLS_CA
    std::string credentials_key;                              // what they were made of, for the channel pool
};

// The settings; S_OK, or what the creation answers.
HRESULT read_client_settings(client_settings& s);

}  // namespace knvc
