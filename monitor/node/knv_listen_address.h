// The daemon's listening address, read strictly and in one place: what the
// transport would resolve as a name, or read past, is refused at start with
// the reason, and whether the address is of this host only is told from the
// same reading, for the daemon's address and for the host a client is to
// reach.
#pragma once

#include <string>

// True for HOST:PORT where HOST is a numeric IPv4 address, a numeric IPv6
// address in brackets or a host name (letters, digits and hyphens in dotted
// labels), and PORT is 0 to 65535 in digits; false with the reason.
bool knv_listen_address_valid(const std::string& listen, std::string& error);

// True for a valid address of this host only (127.0.0.0/8, ::1, localhost),
// and for unix: sockets.
bool knv_loopback_address(const std::string& listen);

// True for localhost in any case. The transport is given 127.0.0.1 for it,
// never the name: a resolver (a hosts file, a DNS search domain) could put
// it off this host, where a daemon that took it for loopback would listen,
// and a client would speak, in clear.
bool knv_localhost(const std::string& host);

// The address the daemon's transport listens on for --listen: 127.0.0.1 for
// localhost, any other as it is.
std::string knv_listen_transport_address(const std::string& listen);

// True for a host that a client names (an address without brackets, or a
// name) that is of this host only by the same reading; no name is looked up,
// so any name but localhost is taken to be another host.
bool knv_loopback_host(const std::string& host);
