// Certificates and keys in PEM, read and checked one way for both sides: the
// daemon's certificate and key, and the certificates a client trusts
// (PAGEWELL_KNV_TLS_CA). What the TLS layer would refuse later, or read
// past, is named here with its file and reason.
#pragma once

#include <cstddef>
#include <string>

// The largest file of certificates that is read.
inline constexpr std::size_t knv_pem_file_max = 1 << 20;

// Reads a file of certificates: only a regular file of at most
// knv_pem_file_max bytes (never a FIFO or a device, which could keep the
// reader waiting or reading without end). False with the reason.
bool knv_read_pem_file(const std::string& path, std::string& pem, std::string& why);

// Whether a text holds certificates in PEM and nothing that claims to be one
// and is not; false with the reason ("no certificate: ..." when none could be
// read). Other text around them is passed over, as the TLS layer does.
bool knv_pem_certificates(const std::string& pem, std::string& why);

// The certificate and key as the TLS listener will take them: false with
// the file and the reason.
bool knv_tls_pair_valid(const std::string& cert_file, const std::string& cert, const std::string& key_file, const std::string& key,
                        std::string& error);

// When the first certificate of a text is out of its time now: "the
// certificate expired on DATE" or "the certificate is not valid before DATE"
// (UTC); empty while it is valid.
std::string knv_certificate_out_of_time(const std::string& pem);
