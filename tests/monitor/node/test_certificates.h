// Certificates for the node tests, made by openssl: a key and a self-signed
// certificate for an address or name, valid from now for a day, or only in
// the time given.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

// Writes folder/NAME-key.pem (readable by its owner only) and
// folder/NAME-cert.pem for subject_alt ("IP:127.0.0.2", "DNS:plant-2"); with
// from and to ("20200101000000Z"), valid in that time only. False when
// openssl failed.
inline bool make_certificate(const std::string& folder, const std::string& name, const std::string& subject_alt,
                             const std::string& from = "", const std::string& to = "") {
    const std::string key = folder + "/" + name + "-key.pem", cert = folder + "/" + name + "-cert.pem";
    const std::string new_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=knv-node -addext subjectAltName=" +
                                subject_alt + " -keyout " + key;
    std::string cmd;
    if (from.empty()) {
        cmd = "openssl req -x509 -days 1 " + new_key + " -out " + cert;
    } else {
        // Only a CA's signing sets both ends of the time.
        const std::string ca = folder + "/" + name + "-ca";
        cmd = "mkdir -p " + ca + " && cd " + ca +
              " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\ndefault_md=sha256\\n"
              "policy=p\\ncopy_extensions=copy\\n[p]\\ncommonName=supplied\\n' > ca.cnf && : > index.txt && echo 01 > serial"
              " && openssl req -new " + new_key + " -out req.csr && openssl ca -batch -notext -config ca.cnf -selfsign -keyfile " + key +
              " -in req.csr -out " + cert + " -startdate " + from + " -enddate " + to;
    }
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return false;
    return ::chmod(key.c_str(), 0600) == 0;
}
