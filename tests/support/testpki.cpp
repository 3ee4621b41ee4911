#include "testpki.h"

#include "simcerts.h"

#include <openssl/sha.h>

#include <cstdio>

using namespace mbsim;

namespace {

// The SHA-256 of the certificate's DER form, worked out apart from the program's own.
std::string Sha256Hex(X509* Cert) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(Cert, &der);
    unsigned char digest[32];
    SHA256(der, size_t(size), digest);
    OPENSSL_free(der);
    char text[65];
    for (size_t i = 0; i < sizeof digest; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

} // namespace

TTestPki::TTestPki(const std::string& Role) {
    auto write = [this](const std::string& Name, X509* Cert) {
        WriteCertificate(FDir.File(Name), Cert);
    };
    TKey caKey = NewKey();
    TCert ca =
        IssueCertificate({"webhmi test CA", true, -1, 365, ""}, caKey.get(), nullptr, nullptr);
    write("ca.pem", ca.get());
    WriteKey(FDir.File("ca.key"), caKey.get());

    TKey deviceKey = NewKey();
    TCert device = IssueCertificate({"mbsim device", false, -1, 365, ""}, deviceKey.get(), ca.get(),
                                    caKey.get());
    write("device.pem", device.get());
    WriteKey(FDir.File("device.key"), deviceKey.get());
    FDevicePin = Sha256Hex(device.get());
    write("expired.pem", IssueCertificate({"mbsim device", false, -30, -1, ""}, deviceKey.get(),
                                          ca.get(), caKey.get())
                             .get());
    write("notyet.pem", IssueCertificate({"mbsim device", false, 10, 365, ""}, deviceKey.get(),
                                         ca.get(), caKey.get())
                            .get());

    TKey clientKey = NewKey();
    write("client.pem",
          IssueCertificate({"webhmi", false, -1, 365, Role}, clientKey.get(), ca.get(), caKey.get())
              .get());
    WriteKey(FDir.File("client.key"), clientKey.get());

    TKey otherCaKey = NewKey();
    TCert otherCa =
        IssueCertificate({"another CA", true, -1, 365, ""}, otherCaKey.get(), nullptr, nullptr);
    write("otherca.pem", otherCa.get());
    write("other-device.pem", IssueCertificate({"mbsim device", false, -1, 365, ""},
                                               deviceKey.get(), otherCa.get(), otherCaKey.get())
                                  .get());
    TKey otherClientKey = NewKey();
    write("other-client.pem",
          IssueCertificate({"webhmi", false, -1, 365, Role}, otherClientKey.get(), otherCa.get(),
                           otherCaKey.get())
              .get());
    WriteKey(FDir.File("other-client.key"), otherClientKey.get());
    WriteKey(FDir.File("stranger.key"), NewKey().get());
}
