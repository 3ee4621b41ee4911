/*
 * Makes, writes and reads the X.509 certificates and P-256 keys of the simulator through OpenSSL.
 * IssueCertificate builds one certificate from a TCertRequest and signs it with the issuer's key,
 * or with its own key when no issuer is given, so a CA is issued first and then passed as Issuer
 * for the certificates beneath it. The helpers in the unnamed namespace add extensions to the
 * certificate being built. Every failure goes through Fail, which throws TSimError. The read and
 * write functions move single PEM objects between files and the TCert and TKey holders.
 */
#include "simcerts.h"

#include "simstate.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>

#include <cstdio>

namespace mbsim {

namespace {

// Given to OBJ_txt2obj with no_name set, so it is read as a dotted number only.
constexpr const char* SRoleOid = "1.3.6.1.4.1.50316.802.1";
constexpr long kSecondsPerDay = 86400;

// Only the earliest error in OpenSSL's queue is quoted; with an empty queue the message is What
// alone.
[[noreturn]] void Fail(const std::string& What) {
    const unsigned long err = ERR_get_error();
    char reason[256] = "";
    if (err != 0) {
        ERR_error_string_n(err, reason, sizeof reason);
    }
    throw TSimError(What + (err != 0 ? std::string(": ") + reason : std::string()));
}

// X509V3_EXT_conf_nid parses a text value such as "critical,CA:TRUE" against the context of issuer
// and subject. A null ext also reaches Fail, since X509_EXTENSION_free does nothing on null.
void AddExtension(X509* Cert, X509* Issuer, int Nid, const char* Value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, Issuer, Cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value);
    if (ext == nullptr || X509_add_ext(Cert, ext, -1) != 1) {
        X509_EXTENSION_free(ext);
        Fail("cannot add a certificate extension");
    }
    X509_EXTENSION_free(ext);
}

// The role as its extension carries it: the DER of one UTF8String.
void AddRole(X509* Cert, const std::string& Role) {
    // The role is encoded as DER, wrapped in the OCTET STRING an extension value must be, and
    // added as non-critical. Everything is freed before the check, so Fail leaves nothing
    // allocated.
    ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
    ASN1_STRING_set(text, Role.data(), int(Role.size()));
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_UTF8STRING(text, &der);
    ASN1_UTF8STRING_free(text);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, der, length);
    OPENSSL_free(der);
    ASN1_OBJECT* oid = OBJ_txt2obj(SRoleOid, 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    const bool added = ext != nullptr && X509_add_ext(Cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
    if (!added) {
        Fail("cannot add the role extension");
    }
}

void CopyAltNames(X509* Cert, X509* From) {
    // Without a subjectAltName in From, at is -1 and nothing is copied.
    const int at = X509_get_ext_by_NID(From, NID_subject_alt_name, -1);
    if (at >= 0 && X509_add_ext(Cert, X509_get_ext(From, at), -1) != 1) {
        Fail("cannot copy the subjectAltName");
    }
}

} // namespace

// A null key from EVP_EC_gen means the generation failed.
TKey NewKey() {
    TKey key(EVP_EC_gen("P-256"));
    if (!key) {
        Fail("cannot make a key");
    }
    return key;
}

TCert IssueCertificate(const TCertRequest& Request, EVP_PKEY* Key, X509* Issuer,
                       EVP_PKEY* IssuerKey) {
    TCert cert(X509_new());
    // Version value 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // A serial number of its own for every certificate, as a CA gives.
    BIGNUM* serial = BN_new();
    // 63 random bits keep the serial positive and below 2^63.
    BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // The validity runs from now plus NotBeforeDays to now plus NotAfterDays less one hour;
    // NotAfterDays 30 gives now + 30 days − 3600 s.
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), int(Request.NotBeforeDays), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), int(Request.NotAfterDays),
                     -kSecondsPerDay / 24, nullptr);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("webhmi test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(Request.CommonName.c_str()),
                               -1, -1, 0);
    X509* issuer = Issuer != nullptr ? Issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    X509_set_pubkey(cert.get(), Key);
    AddExtension(cert.get(), issuer, NID_basic_constraints,
                 Request.Ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_key_usage,
                 Request.Ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (!Request.Role.empty()) {
        AddRole(cert.get(), Request.Role);
    }
    if (!Request.AltNames.empty()) {
        AddExtension(cert.get(), issuer, NID_subject_alt_name, Request.AltNames.c_str());
    }
    if (Request.AltNamesOf != nullptr) {
        CopyAltNames(cert.get(), Request.AltNamesOf);
    }
    // X509_sign returns the signature's size, so 0 marks failure.
    if (X509_sign(cert.get(), Issuer != nullptr ? IssuerKey : Key, EVP_sha256()) == 0) {
        Fail("cannot sign the certificate of " + Request.CommonName);
    }
    return cert;
}

void WriteCertificate(const std::string& File, X509* Cert) {
    std::FILE* f = std::fopen(File.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, Cert) != 1) {
        if (f != nullptr) {
            std::fclose(f);
        }
        Fail("cannot write " + File);
    }
    std::fclose(f);
}

// The mode 0600 applies only when open creates the file; an existing file is truncated but keeps
// its mode.
void WriteKey(const std::string& File, EVP_PKEY* Key) {
    // Readable by its owner alone, as a key file should be.
    const int fd = open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr || PEM_write_PrivateKey(f, Key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        if (f != nullptr) {
            std::fclose(f);
        }
        Fail("cannot write " + File);
    }
    std::fclose(f);
}

TCert ReadCertificate(const std::string& File) {
    std::FILE* f = std::fopen(File.c_str(), "r");
    // A missing file and a file without a readable PEM certificate both leave cert null and give
    // the same error.
    TCert cert(f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
    if (f != nullptr) {
        std::fclose(f);
    }
    if (!cert) {
        Fail("cannot read a certificate from " + File);
    }
    return cert;
}

TKey ReadKey(const std::string& File) {
    std::FILE* f = std::fopen(File.c_str(), "r");
    TKey key(f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f != nullptr) {
        std::fclose(f);
    }
    if (!key) {
        Fail("cannot read a key from " + File);
    }
    return key;
}

} // namespace mbsim
