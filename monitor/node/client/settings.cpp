// The reading of the client's settings.
#include "monitor/node/client/settings.h"

#include <cstdio>
#include <cstdlib>

#include "monitor/node/knv_tls.h"
#include "monitor/node/knv_wire.h"
#include "monitor/node/client/link.h"
#include "platform/setting/setting.h"

namespace knvc {

namespace {

// The node's reason, as the daily log gets it, and on stderr.
HRESULT refuse(std::string why) {
    std::fprintf(stderr, "knv client: %s\n", why.c_str());
    com_set_error_text(std::move(why));
    return E_ACCESSDENIED;
}

}  // namespace

HRESULT read_client_settings(client_settings& s) {
    s.port = knv_default_port;
    s.call_seconds = default_call_seconds;
    if (std::string why;
        !setting_from_environment(number_setting<int>{"PAGEWELL_KNV_PORT", 1, 65535}, setting_junk::refuse, s.port, &why) ||
        !setting_from_environment(number_setting<int>{"PAGEWELL_KNV_DEADLINE", 1, 3600, "seconds"}, setting_junk::refuse,
                                  s.call_seconds, &why)) {
        std::fprintf(stderr, "knv client: %s\n", why.c_str());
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
