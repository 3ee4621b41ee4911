// Certificates made with OpenSSL for the simulator's TLS faults and for the tests'
// certificates, which are made at run time and never kept in the repository: a fresh
// P-256 key, a certificate for it (a CA, a device, a program with its Modbus role)
// valid for a span of days around now, with the host names and addresses it is for,
// PEM files of both.
//
// Threads: plain functions; any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace mbsim {

struct TKeyFree {
    void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TCertFree {
    void operator()(X509* Cert) const { X509_free(Cert); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

struct TCertRequest {
    std::string CommonName;
    bool Ca = false;
    // Validity from now + NotBeforeDays to now + NotAfterDays (negative: in the past).
    long NotBeforeDays = -1;
    long NotAfterDays = 365;
    // The Modbus role extension (1.3.6.1.4.1.50316.802.1), none when empty.
    std::string Role;
    // The subjectAltName, as OpenSSL's configuration writes it ("IP:127.0.0.1,DNS:meter");
    // none when empty.
    std::string AltNames;
    // A certificate whose subjectAltName is copied (after AltNames), when given.
    X509* AltNamesOf = nullptr;
};

// A new P-256 key; throws TSimError when the library fails.
TKey NewKey();
// A certificate of Request for Key, signed by IssuerKey as Issuer (self-signed when Issuer
// is null); throws TSimError.
TCert IssueCertificate(const TCertRequest& Request, EVP_PKEY* Key, X509* Issuer,
                       EVP_PKEY* IssuerKey);
// PEM files; throw TSimError naming the file.
void WriteCertificate(const std::string& File, X509* Cert);
void WriteKey(const std::string& File, EVP_PKEY* Key);
TCert ReadCertificate(const std::string& File);
TKey ReadKey(const std::string& File);

} // namespace mbsim
