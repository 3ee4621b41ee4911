/*
 * Builds the TLS test certificates in the object's temporary folder. It makes a CA, device
 * certificates that all share one device key but differ in validity, names or issuer, client
 * certificates carrying Role, and a key that belongs to no certificate. Every certificate made
 * through the device helper also gets its SHA-256 pin recorded, which Pin looks up by file name.
 * Each issuer is made before the certificates it signs.
 */
#include "testpki.h"

#include "simcerts.h"

#include <openssl/sha.h>

#include <cstdio>

using namespace mbsim;

namespace {

// The SHA-256 of the certificate's DER form, worked out apart from the program's own.
std::string Sha256Hex(X509* Cert) {
    unsigned char* der = nullptr;
    // i2d_X509 with a null output pointer allocates the DER buffer, which OPENSSL_free releases
    // below.
    const int size = i2d_X509(Cert, &der);
    unsigned char digest[32];
    SHA256(der, size_t(size), digest);
    OPENSSL_free(der);
    // The 32 digest bytes give 64 hex digits; each snprintf of size 3 writes two digits and a nul,
    // and the last nul ends the string at text[64].
    char text[65];
    for (size_t i = 0; i < sizeof digest; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The device's host names and addresses: those the tests connect to.
constexpr const char* SDeviceNames = "DNS:localhost,IP:127.0.0.1";

} // namespace

TTestPki::TTestPki(const std::string& Role) {
    auto write = [this](const std::string& Name, X509* Cert) {
        WriteCertificate(FDir.File(Name), Cert);
    };
    TKey caKey = NewKey();
    TCert ca = IssueCertificate({"webhmi test CA", true, -1, 365, "", "", nullptr}, caKey.get(),
                                nullptr, nullptr);
    write("ca.pem", ca.get());
    WriteKey(FDir.File("ca.key"), caKey.get());

    // The device's certificates, all for its key; each is issued by the CA unless said.
    TKey deviceKey = NewKey();
    auto device = [&](const std::string& Name, long NotBefore, long NotAfter,
                      const std::string& AltNames, X509* Issuer, EVP_PKEY* IssuerKey) {
        TCert cert =
            IssueCertificate({"mbsim device", false, NotBefore, NotAfter, "", AltNames, nullptr},
                             deviceKey.get(), Issuer, IssuerKey);
        write(Name, cert.get());
        FPins[Name] = Sha256Hex(cert.get());
    };
    device("device.pem", -1, 365, SDeviceNames, ca.get(), caKey.get());
    WriteKey(FDir.File("device.key"), deviceKey.get());
    // The validity offsets are relative to now: -30 to -1 lies wholly in the past, and 10 to 365
    // wholly in the future.
    device("expired.pem", -30, -1, SDeviceNames, ca.get(), caKey.get());
    device("notyet.pem", 10, 365, SDeviceNames, ca.get(), caKey.get());
    device("othername.pem", -1, 365, "DNS:meter-7.plant.example,IP:192.0.2.7", ca.get(),
           caKey.get());
    device("dnsonly.pem", -1, 365, "DNS:localhost", ca.get(), caKey.get());
    device("nonames.pem", -1, 365, "", ca.get(), caKey.get());

    TKey clientKey = NewKey();
    write("client.pem", IssueCertificate({"webhmi", false, -1, 365, Role, "", nullptr},
                                         clientKey.get(), ca.get(), caKey.get())
                            .get());
    WriteKey(FDir.File("client.key"), clientKey.get());

    TKey otherCaKey = NewKey();
    TCert otherCa = IssueCertificate({"another CA", true, -1, 365, "", "", nullptr},
                                     otherCaKey.get(), nullptr, nullptr);
    write("otherca.pem", otherCa.get());
    // It has the same key and names as device.pem, but the other CA signs it.
    device("other-device.pem", -1, 365, SDeviceNames, otherCa.get(), otherCaKey.get());
    TKey otherClientKey = NewKey();
    write("other-client.pem",
          IssueCertificate({"webhmi", false, -1, 365, Role, "", nullptr}, otherClientKey.get(),
                           otherCa.get(), otherCaKey.get())
              .get());
    WriteKey(FDir.File("other-client.key"), otherClientKey.get());
    // The key is written straight from a temporary, and no certificate is issued for it.
    WriteKey(FDir.File("stranger.key"), NewKey().get());
}

const std::string& TTestPki::Pin(const std::string& CertName) const {
    // Only names made through the device helper have pins; any other name makes at() throw
    // std::out_of_range.
    return FPins.at(CertName);
}
