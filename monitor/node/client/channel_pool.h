// The client's connections to daemons. gRPC stays set up while the process
// lives, and connections that links leave in good order wait here for the
// next link to the same daemon with the same credentials, which spares it a
// connection's set-up (and, over TLS, its handshake); each is one link's at
// a time.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace knvc {

// What gRPC is reached at for a daemon's host and port: literal addresses
// are used as they are and localhost is 127.0.0.1, so only other names ask
// a resolver.
std::string target_for(const std::string& host, int port);
// The name a daemon is told it is reached by, which its certificate must
// hold: empty where the target says it, else (localhost) HOST:PORT.
std::string authority_for(const std::string& host, int port);
// A new connection to target with the client's channel settings and that
// authority (empty: the target's).
std::shared_ptr<grpc::Channel> new_channel(const std::string& target, const std::string& authority,
                                           const std::shared_ptr<grpc::ChannelCredentials>& creds);
// A connection left by an earlier link under key (the daemon and the
// credentials) that is still connected; null when none is.
std::shared_ptr<grpc::Channel> take_channel(const std::string& key);
// A link's connection in good order, kept for the next link under key.
void give_back_channel(const std::string& key, std::shared_ptr<grpc::Channel> c);

}  // namespace knvc
