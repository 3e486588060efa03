// The reading of the daemon's --listen address.
#include "monitor/node/knv_listen_address.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "core/ascii.h"

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Labels of 1 to 63 letters, digits and inner hyphens, at most 253 in all.
bool host_name(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the last character, so that the end closes the last label as a dot does.
    // "a..b" and "a." are both refused for an empty label.
    for (std::size_t i = 0; i <= h.size(); ++i) {
        if (i == h.size() || h[i] == '.') {
            if (label == 0 || label > 63 || h[i - 1] == '-') return false;
            label = 0;
        } else if (ascii_alnum(h[i]) || (h[i] == '-' && label > 0)) {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

// An address as it was read: its kind, and the host (a name) or its bytes.
struct listen_address {
    enum { ipv4, ipv6, name } kind = name;
    std::string host;
    // In network order; an IPv4 address fills the first four only.
    unsigned char bytes[16] = {};
};

bool parse(const std::string& listen, listen_address& out, std::string& error) {
    auto refuse = [&](const char* why) {
        error = "--listen \"" + listen + "\": " + why;
        return false;
    };
    // The last colon divides host from port: "[::1]:80" gives "[::1]" and "80". An IPv6 address
    // without brackets keeps colons in its host part and fails as a host name.
    std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return refuse("not ADDRESS:PORT");
    std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
    // The length is tested before std::stoi, which thus sees at most 99999 and cannot overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        return refuse("the port is not a number from 0 to 65535");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        out.kind = listen_address::ipv6;
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), out.bytes) != 1) return refuse("not an IPv6 address in brackets");
        return true;
    }
    // All digits and dots: an IPv4 address or nothing, never a name.
    if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
        out.kind = listen_address::ipv4;
        if (inet_pton(AF_INET, host.c_str(), out.bytes) != 1) return refuse("not an IPv4 address");
        return true;
    }
    if (!host_name(host)) return refuse("the address is neither a numeric IPv4 address, an IPv6 address in brackets nor a host name");
    out.kind = listen_address::name;
    out.host = host;
    return true;
}

}  // namespace

bool knv_listen_address_valid(const std::string& listen, std::string& error) {
    listen_address a;
    return parse(listen, a, error);
}

bool knv_loopback_address(const std::string& listen) {
    // Tested before parse(), which would refuse a socket path for its missing port.
    if (listen.rfind("unix:", 0) == 0) return true;
    listen_address a;
    std::string error;
    if (!parse(listen, a, error)) return false;
    switch (a.kind) {
    case listen_address::ipv4: return a.bytes[0] == 127;
    case listen_address::ipv6: return std::memcmp(a.bytes, &in6addr_loopback, sizeof a.bytes) == 0;
    case listen_address::name: return knv_localhost(a.host);
    }
    return false;
}

bool knv_localhost(const std::string& host) { return ascii_equal_nocase(host, "localhost"); }

std::string knv_listen_transport_address(const std::string& listen) {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || !knv_localhost(listen.substr(0, colon))) return listen;
    return "127.0.0.1" + listen.substr(colon);
}

bool knv_loopback_host(const std::string& host) {
    // Port 0 only completes the form parse() expects. "::1" is read as "[::1]:0"; a host that
    // already has brackets gets a second pair and is not taken for loopback, nor is "unix:x",
    // which no longer begins with the prefix once bracketed.
    return knv_loopback_address((host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0");
}
