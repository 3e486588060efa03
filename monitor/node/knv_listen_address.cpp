#include "monitor/node/knv_listen_address.h"

#include <arpa/inet.h>

#include <cstddef>

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Labels of 1 to 63 letters, digits and inner hyphens, at most 253 in all.
bool host_name(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    std::size_t label = 0;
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

}  // namespace

bool knv_listen_address_valid(const std::string& listen, std::string& error) {
    auto refuse = [&](const char* why) {
        error = "--listen \"" + listen + "\": " + why;
        return false;
    };
    std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return refuse("not ADDRESS:PORT");
    std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        return refuse("the port is not a number from 0 to 65535");
    unsigned char buf[16];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) != 1) return refuse("not an IPv6 address in brackets");
        return true;
    }
    // All digits and dots: an IPv4 address or nothing, never a name.
    if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
        if (inet_pton(AF_INET, host.c_str(), buf) != 1) return refuse("not an IPv4 address");
        return true;
    }
    if (!host_name(host)) return refuse("the address is neither a numeric IPv4 address, an IPv6 address in brackets nor a host name");
    return true;
}
