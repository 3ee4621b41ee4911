// Certificates for the TLS tests, made at run time in a temporary folder (never kept
// in the repository): a CA, the device's certificate from it, the program's
// certificate with its Modbus role, and the faulty ones the tests need (expired, not
// yet valid, of another CA, a key of another certificate). Built on the simulator's
// issuer (tools/mbsim/simcerts.h), so the simulator's faults and the tests make their
// certificates one way.
//
// Threads: one object belongs to the test that made it.
#pragma once

#include "tempdir.h"

#include <string>

class TTestPki {
public:
    // Makes every file below; throws on a library failure.
    explicit TTestPki(const std::string& Role = "operator");

    const std::string& Folder() const { return FDir.Path(); }
    std::string File(const std::string& Name) const { return FDir.File(Name); }
    // ca.pem, ca.key; device.pem, device.key (CN "mbsim device"); client.pem,
    // client.key (CN "webhmi", with the role); expired.pem and notyet.pem (the device's
    // key, certificates of the past and the future); otherca.pem, other-device.pem
    // (the device's key, issued by another CA), other-client.pem/.key (another CA);
    // stranger.key (a key of no certificate here).
    // The SHA-256 of the device's certificate, hex.
    const std::string& DevicePin() const { return FDevicePin; }

private:
    TTempDir FDir;
    std::string FDevicePin;
};
