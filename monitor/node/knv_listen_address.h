// The daemon's listening address, read strictly: what the transport would
// resolve as a name, or read past, is refused at start with the reason.
#pragma once

#include <string>

// True for HOST:PORT where HOST is a numeric IPv4 address, a numeric IPv6
// address in brackets or a host name (letters, digits and hyphens in dotted
// labels), and PORT is 0 to 65535 in digits; false with the reason.
bool knv_listen_address_valid(const std::string& listen, std::string& error);
