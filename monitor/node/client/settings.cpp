// The reading of the client's settings.
#include "monitor/node/client/settings.h"

#include <openssl/x509.h>
#include <sys/stat.h>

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

// The certificates of file, which the client trusts; empty, or why they
// cannot be had (named as named). A file is read and checked again only
// when it changed: the system's holds some 150 certificates, whose reading
// would cost each creation 20 ms.
std::string trusted_certificates(const std::string& file, const std::string& named, std::string& pem) {
    struct read_before {
        std::string file, pem;
        struct stat st {};
    };
    static std::mutex lock;
    static read_before last;
    auto same = [](const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    };
    struct stat st {};
    const bool regular = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        std::lock_guard<std::mutex> g(lock);
        if (last.file == file && same(last.st, st)) {
            pem = last.pem;
            return {};
        }
    }
    std::string why;
    if (!knv_read_pem_file(file, pem, why)) return "cannot read " + named + ": " + why;
    if (!knv_pem_certificates(pem, why)) return named + ": " + why;
    // As the file was before it was read: one changed meanwhile is read again.
    if (regular) {
        std::lock_guard<std::mutex> g(lock);
        last = {file, pem, st};
    }
    return {};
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
    const std::string why = trusted_certificates(own_ca ? ca : system_store, named, ssl.pem_root_certs);
    if (!why.empty()) return refuse(own_ca ? why : "node " + host + " is off this host and " + why + ": nothing is sent; " + what_to_set);
    if (!own_ca) s.connect_hint = "the daemon's certificate is checked against " + named + "; " + what_to_set;
    s.credentials = grpc::SslCredentials(ssl);
    s.credentials_key = "tls\n" + ssl.pem_root_certs;
    return S_OK;
}

}  // namespace knvc
