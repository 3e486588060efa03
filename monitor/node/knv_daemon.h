// The node daemon's service: serves nodes of a project folder to clients that
// present the shared token, one session of the in-process servers per client
// connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct knv_served_node {
    std::string name;
    std::string host;     // the node's host in the project file
    std::string folder;   // its data folder
};

struct knv_daemon_options {
    std::vector<knv_served_node> nodes;
    std::string listen;             // ADDRESS:PORT
    std::string token;
    std::string tls_cert, tls_key;  // PEM texts; both empty: no TLS
    bool insecure = false;          // plain off loopback, asked for
    std::vector<std::string> notices;   // what the daemon says on stderr at its start (a certificate out of its time)
    int stream_timeout_seconds = 60;   // an archive stream not read for this long ends
    // 0: the daemon's own (daemon/limits.h).
    int stream_turn_seconds = 0;         // a stream that held its place this long gives it up to one that waits
    int session_timeout_seconds = 0;     // a session that no call holds goes when unused this long
    int connection_timeout_seconds = 0;  // a connection without a call with the token is closed after this
};

class knv_daemon {
public:
    explicit knv_daemon(knv_daemon_options options);
    ~knv_daemon();
    // Starts listening; false with the reason. port() is the bound port.
    bool start(std::string& error);
    int port() const;
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Reads the command line (without the program name) into options: the
// project's nodes, token and certificates read from their files. False with
// the reason, among them a listening address off loopback without TLS and
// without --insecure, and a certificate or key that is not one or does not
// belong to the other. PAGEWELL_KNV_STREAM_TIMEOUT, PAGEWELL_KNV_STREAM_TURN,
// PAGEWELL_KNV_SESSION_TIMEOUT and PAGEWELL_KNV_CONNECTION_TIMEOUT (seconds)
// set the times above.
bool knv_daemon_parse_args(const std::vector<std::string>& args, knv_daemon_options& options, std::string& error);
