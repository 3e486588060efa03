// The daemon's control of the connections the transport accepts.
//
// The transport's listener gives up for good when accept4 fails with an
// error it does not expect (EMFILE, when the open files run out, among
// them), and it has no hook to refuse a connection it accepted. So the
// daemon defines accept4 itself: the transport's library calls the
// program's definition rather than the C library's. Through it
//  - a connection is taken only while the descriptors stay below the
//    open-file limit less a reserve; past that it is closed at once;
//  - should the descriptors run out all the same, the connections that wait
//    are taken through a reserve descriptor and closed, and the listener
//    never sees the error: accepting goes on once descriptors are free;
//  - each connection is tracked by its peer's address and port (what a
//    call's context names) until it makes a call with the token; of those
//    that made none, the oldest is shut down when there are too many, and
//    any is shut down once it has gone without one for the time-out. The
//    transport then closes it as it closes a connection its client ended.
// This works alike in clear and with TLS: the handshake comes after accept.
#pragma once

#include <grpcpp/server_context.h>

#include <chrono>

namespace knvd {

class timer_thread;

// Raises the soft limit of open files to the hard one (and says so on
// stderr), then controls every connection accepted from here on; one that
// makes no call with the token within timeout is closed.
void start_connection_control(std::chrono::steady_clock::duration timeout);
// The call's connection made a call with the token: it is kept from now on.
void connection_authenticated(const grpc::ServerContextBase& ctx);
// Closes the connections past their time-out, forgets those gone and logs
// what was closed (once a minute); on the timer thread, until the control stops.
void watch_connections(timer_thread& timers);
void stop_connection_control();

}  // namespace knvd
