// The reading of the client's settings.
#include "monitor/node/client/settings.h"

#include <cstdio>
#include <cstdlib>

#include "core/numtext.h"
#include "monitor/node/knv_tls.h"
#include "monitor/node/knv_wire.h"
#include "monitor/node/client/link.h"

namespace knvc {

namespace {

// A whole number from lo to hi; unset or empty, fallback. False for anything else.
bool number_setting(const char* name, int lo, int hi, int fallback, int& out) {
    out = fallback;
    const char* env = std::getenv(name);
    if (!env || !*env) return true;
    std::int32_t v = 0;
    if (!parse_int_strict(env, v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The node's reason, as the daily log gets it, and on stderr.
HRESULT refuse(std::string why) {
    std::fprintf(stderr, "knv client: %s\n", why.c_str());
    com_set_error_text(std::move(why));
    return E_ACCESSDENIED;
}

}  // namespace

HRESULT read_client_settings(client_settings& s) {
    if (!number_setting("PAGEWELL_KNV_PORT", 1, 65535, knv_default_port, s.port)) {
        std::fprintf(stderr, "knv client: PAGEWELL_KNV_PORT is not a port number\n");
        return E_INVALIDARG;
    }
    if (!number_setting("PAGEWELL_KNV_DEADLINE", 1, 3600, default_call_seconds, s.call_seconds)) {
        std::fprintf(stderr, "knv client: PAGEWELL_KNV_DEADLINE is not a number of seconds (1 to 3600)\n");
        return E_INVALIDARG;
    }
    if (const char* file = std::getenv("PAGEWELL_KNV_TOKEN_FILE"); file && *file) {
        std::string error;
        if (!knv_read_token_file(file, s.token, error)) {
            std::fprintf(stderr, "knv client: token refused: %s\n", error.c_str());
            return E_ACCESSDENIED;
        }
    }
    if (const char* ca = std::getenv("PAGEWELL_KNV_TLS_CA"); ca && *ca) {
        grpc::SslCredentialsOptions ssl;
        const std::string named = std::string(ca) + " (PAGEWELL_KNV_TLS_CA)";
        if (std::string why; !knv_read_pem_file(ca, ssl.pem_root_certs, why)) return refuse("cannot read " + named + ": " + why);
        if (std::string why; !knv_pem_certificates(ssl.pem_root_certs, why)) return refuse(named + ": " + why);
        s.credentials = grpc::SslCredentials(ssl);
        s.credentials_key = "tls\n" + ssl.pem_root_certs;
    } else {
        s.credentials = grpc::InsecureChannelCredentials();
        s.credentials_key = "insecure";
    }
    return S_OK;
}

}  // namespace knvc
