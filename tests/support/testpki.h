// Certificates for the TLS tests, made at run time in a temporary folder (never kept
// in the repository): a CA, the device's certificate from it, the program's
// certificate with its Modbus role, and the faulty ones the tests need (expired, not
// yet valid, of another CA, for another host, a key of another certificate). Built on the
// simulator's issuer (tools/mbsim/simcerts.h), so the simulator's faults and the tests make their
// certificates one way.
//
// Threads: one object belongs to the test that made it.
#pragma once

#include "tempdir.h"

#include <map>
#include <string>

class TTestPki {
public:
    // Makes every file below; throws on a library failure.
    explicit TTestPki(const std::string& Role = "operator");

    const std::string& Folder() const { return FDir.Path(); }
    std::string File(const std::string& Name) const { return FDir.File(Name); }
    // ca.pem, ca.key; device.pem, device.key (CN "mbsim device", for localhost and
    // 127.0.0.1); client.pem, client.key (CN "webhmi", with the role); certificates of
    // the device's key: expired.pem and notyet.pem (of the past and the future),
    // othername.pem (for meter-7.plant.example and 192.0.2.7), dnsonly.pem (for
    // localhost only), nonames.pem (no subjectAltName); otherca.pem, other-device.pem
    // (issued by another CA), other-client.pem/.key (another CA); stranger.key (a key
    // of no certificate here).
    // The SHA-256 of one of the device's certificates above, hex.
    const std::string& Pin(const std::string& CertName) const;
    const std::string& DevicePin() const { return Pin("device.pem"); }

private:
    TTempDir FDir;
    std::map<std::string, std::string> FPins;
};
