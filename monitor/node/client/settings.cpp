// The reading of the client's settings.
#include "monitor/node/client/settings.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "monitor/node/knv_listen_address.h"
#include "monitor/node/knv_tls.h"
#include "monitor/node/knv_wire.h"
#include "monitor/node/client/link.h"
#include "platform/setting/setting.h"

namespace knvc {

namespace {

// The node's reason, as the daily log gets it, and on stderr.
HRESULT refuse(std::string why, HRESULT hr = E_ACCESSDENIED) {
    std::fprintf(stderr, "knv client: %s\n", why.c_str());
    com_set_error_text(std::move(why));
    return hr;
}

// Said once a process for each host, as the daemon says --insecure at its start.
void say_in_clear(const std::string& host) {
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> g(lock);
    if (said.insert(host).second)
        std::fprintf(stderr, "knv client: PAGEWELL_KNV_INSECURE: the token and all data cross the network in clear to %s\n",
                     host.c_str());
}

}  // namespace

HRESULT read_client_settings(const std::string& host, client_settings& s) {
    // OpenSSL's own file of the system's trusted certificates (on Debian
    // /etc/ssl/certs/ca-certificates.crt), never one a variable names.
    return read_client_settings(host, s, X509_get_default_cert_file());
}

HRESULT read_client_settings(const std::string& host, client_settings& s, const std::string& system_store) {
    s.port = knv_default_port;
    s.call_seconds = default_call_seconds;
    int insecure = 0;   // 1: in clear off this host too
    if (std::string why;
        !setting_from_environment(number_setting<int>{"PAGEWELL_KNV_PORT", 1, 65535}, setting_junk::refuse, s.port, &why) ||
        !setting_from_environment(number_setting<int>{"PAGEWELL_KNV_DEADLINE", 1, 3600, "seconds"}, setting_junk::refuse,
                                  s.call_seconds, &why) ||
        !setting_from_environment(number_setting<int>{"PAGEWELL_KNV_INSECURE", 0, 1}, setting_junk::refuse, insecure, &why))
        return refuse(why, E_INVALIDARG);
    if (const char* file = std::getenv("PAGEWELL_KNV_TOKEN_FILE"); file && *file) {
        std::string error;
        if (!knv_read_token_file(file, s.token, error)) return refuse("token refused: " + error);
    }
    const char* ca = std::getenv("PAGEWELL_KNV_TLS_CA");
    const bool own_ca = ca && *ca;
    s.connect_hint.clear();
    // To this host, or where the operator said so: in clear.
    if (!own_ca && (insecure || knv_loopback_host(host))) {
        if (!knv_loopback_host(host)) say_in_clear(host);
        s.credentials = grpc::InsecureChannelCredentials();
        s.credentials_key = "insecure";
        return S_OK;
    }
    // Off this host the token goes only over TLS, to a daemon whose
    // certificate the client can check.
    grpc::SslCredentialsOptions ssl;
    const std::string named = own_ca ? std::string(ca) + " (PAGEWELL_KNV_TLS_CA)" : system_store + " (the system's trusted certificates)";
    const std::string what_to_set = "set PAGEWELL_KNV_TLS_CA to the daemon's certificate or its CA, or PAGEWELL_KNV_INSECURE=1 "
                                    "for a daemon that listens in clear (--insecure)";
    std::string why;
    if (!knv_read_pem_file(own_ca ? ca : system_store, ssl.pem_root_certs, why)) {
        why = "cannot read " + named + ": " + why;
    } else if (!knv_pem_certificates(ssl.pem_root_certs, why)) {
        why = named + ": " + why;
    } else {
        why.clear();
    }
    if (!why.empty()) return refuse(own_ca ? why : "node " + host + " is off this host and " + why + ": nothing is sent; " + what_to_set);
    if (!own_ca) s.connect_hint = "the daemon's certificate is checked against " + named + "; " + what_to_set;
    s.credentials = grpc::SslCredentials(ssl);
    s.credentials_key = "tls\n" + ssl.pem_root_certs;
    return S_OK;
}

}  // namespace knvc
