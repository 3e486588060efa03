// PEM certificates and keys, read through OpenSSL as the TLS layer reads them.
#include "monitor/node/knv_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "platform/file/file.h"

namespace {

// A read of a file that takes longer than this is given up.
constexpr int pem_read_ms = 5000;

// The reason of an OpenSSL error, for a message.
std::string reason_of(unsigned long e) {
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    return r ? r : "not in PEM form";
}

// The certificates of a text, read in order: how many were read, and the
// first certificate (when first is given; the caller frees it).
int read_certificates(const std::string& pem, unsigned long& error, X509** first) {
    ERR_clear_error();
    int n = 0;
    if (BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
        while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
            if (n++ == 0 && first)
                *first = x;
            else
                X509_free(x);
        }
        BIO_free(b);
    }
    error = ERR_peek_error();   // the first, most telling
    ERR_clear_error();
    return n;
}

// The certificates of a text: true when it holds some and nothing that claims
// to be one and is not, with the first in first when it is given (the caller
// frees it); false with the reason.
bool check_certificates(const std::string& pem, std::string& why, X509** first) {
    unsigned long e = 0;
    int n = read_certificates(pem, e, first);
    // Reading ends where no further certificate begins; anything else broke one.
    bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    if (n > 0 && at_end) return true;
    if (first && *first) {
        X509_free(*first);
        *first = nullptr;
    }
    why = n > 0    ? "a certificate that cannot be read: " + reason_of(e)
          : at_end ? "no certificate: none in PEM form"
                   : "no certificate: " + reason_of(e);
    return false;
}

}  // namespace

bool knv_read_pem_file(const std::string& path, std::string& pem, std::string& why) {
    return file_read_regular(path, pem, knv_pem_file_max, pem_read_ms, why) == file_read_result::ok;
}

bool knv_pem_certificates(const std::string& pem, std::string& why) { return check_certificates(pem, why, nullptr); }

bool knv_tls_pair_valid(const std::string& cert_file, const std::string& cert, const std::string& key_file, const std::string& key,
                        std::string& error) {
    X509* x = nullptr;
    if (std::string why; !check_certificates(cert, why, &x)) {
        error = cert_file + ": " + why;
        return false;
    }
    ERR_clear_error();
    BIO* b = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    if (b) BIO_free(b);
    bool ok = false;
    if (!k) {
        error = key_file + ": no private key: " + reason_of(ERR_peek_last_error());
    } else if (X509_check_private_key(x, k) != 1) {
        error = key_file + ": the key does not belong to the certificate " + cert_file;
    } else {
        ok = true;
    }
    ERR_clear_error();
    if (k) EVP_PKEY_free(k);
    X509_free(x);
    return ok;
}

std::string knv_certificate_out_of_time(const std::string& pem) {
    X509* x = nullptr;
    unsigned long e = 0;
    read_certificates(pem, e, &x);
    if (!x) return {};
    auto date = [](const ASN1_TIME* t) {
        std::tm tm{};
        char text[32] = "an unreadable date";
        if (ASN1_TIME_to_tm(t, &tm) == 1) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
        return std::string(text);
    };
    // -1: before now, 1: after it, 0: a time that cannot be read (the TLS layer's to refuse).
    std::string why;
    if (const ASN1_TIME* after = X509_get0_notAfter(x); X509_cmp_current_time(after) == -1)
        why = "the certificate expired on " + date(after);
    else if (const ASN1_TIME* before = X509_get0_notBefore(x); X509_cmp_current_time(before) == 1)
        why = "the certificate is not valid before " + date(before);
    X509_free(x);
    return why;
}
