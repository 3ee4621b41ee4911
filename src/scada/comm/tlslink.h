// Modbus/TCP Security: TLS 1.2 or 1.3 on a connected TCP socket, with the program's
// certificate and key presented to the device, and the device's certificate checked
// against a CA file, with the host the user set in its subjectAltName, or pinned by its
// SHA-256 fingerprint (an exact identity, so no name is checked then). The Modbus/TCP frames pass
// through it unchanged. What a handshake learned (the device's fingerprint and subject,
// the role in the program's certificate, a warning about the key file) and why it
// failed, in one sentence, is a TTlsReport.
//
// The platform's folder provides TTlsLink::Open and the transfers (posix/: OpenSSL;
// win32/: refuses, TLS is not built there); the texts and the pin's notation are
// portable (tlslink.cpp).
//
// Threads: a link is used by one thread at a time (the port's I/O mutex, or the connect
// thread before the port has it); the free functions keep no state.
#pragma once

#include "sockettypes.h"

#include <cstdint>
#include <memory>
#include <string>

class TWakeHandle;

// The files and the pin of a TLS link, as the settings name them.
struct TTlsSettings {
    std::string CertFile; // the program's certificate (PEM, the chain may follow)
    std::string KeyFile;  // its private key (PEM, not encrypted)
    std::string CaFile;   // the CA certificates the device's certificate must chain to
    std::string Pin;      // SHA-256 of the device's certificate, hex (colons allowed)
    bool operator==(const TTlsSettings&) const = default;
};

// Why a TLS link could not be made (or ended).
enum class TTlsFailure : int32_t {
    None,
    NotBuilt,        // this build has no TLS
    NoCertificate,   // no certificate or key file named
    NoTrust,         // neither a CA file nor a pin: the device cannot be checked
    BadPin,          // the pin is not 64 hexadecimal digits
    CertUnreadable,  // the certificate file cannot be read
    KeyUnreadable,   // the key file cannot be read (or is encrypted)
    KeyMismatch,     // the key does not belong to the certificate
    CaUnreadable,    // the CA file cannot be read
    Expired,         // the device's certificate has expired
    NotYetValid,     // the device's certificate is not valid yet
    UnknownCa,       // the device's certificate does not chain to the CA file
    HostMismatch,    // the device's certificate is not for the host the user set
    PinMismatch,     // the device's certificate is not the pinned one
    Untrusted,       // another fault of the device's certificate chain
    PeerRefusedCert, // the device refused the program's certificate
    NoCommonVersion, // the device speaks no TLS 1.2 or 1.3
    NotTls,          // the device does not answer in TLS
    PeerClosed,      // the device closed the connection during the handshake
    TimedOut,        // the handshake did not finish in time
    Cancelled,       // the port is closing
    HandshakeFailed  // any other fault of the handshake
};

// What the last handshake of a link learned.
struct TTlsReport {
    TTlsFailure Failure = TTlsFailure::None;
    // The failure in one sentence; empty without one.
    std::string Text;
    // The device's certificate, once it was seen: its SHA-256 (64 lower-case hex
    // digits) and its subject ("CN=meter-7,O=Plant").
    std::string PeerFingerprint;
    std::string PeerSubject;
    // The role in the program's certificate (its Modbus role extension); empty when it
    // carries none.
    std::string Role;
    // "TLSv1.3" or "TLSv1.2" once connected.
    std::string Protocol;
    // Set when the key file can be read by other users.
    std::string KeyWarning;
};

// Details a failure's sentence names.
struct TTlsDetails {
    std::string File;    // the file concerned
    std::string Reason;  // the system's or the library's reason
    std::string Date;    // a validity date (UTC)
    std::string Subject; // the device's certificate
    std::string Fingerprint;
    std::string Host;  // the device's host or address as the user set it
    std::string Names; // what the device's certificate is for (its subjectAltName)
};

// The one sentence of Failure with its details.
std::string TlsFailureText(TTlsFailure Failure, const TTlsDetails& Details);
// The warning about a key file others can read.
std::string TlsKeyWarningText(const std::string& KeyFile);
// A pin as the settings give it, with or without colons or spaces, in either case:
// its 64 lower-case hex digits, or empty when it is no SHA-256 fingerprint.
std::string NormalizeTlsPin(const std::string& Pin);
// True when this build can make TLS links.
bool TlsAvailable();

class TTlsLink {
public:
    // Makes a TLS link on S, a connected non-blocking TCP socket the caller keeps
    // (closing it is the caller's), to the device the user set as Host (an IP address
    // or a DNS name): reads the certificate and key, shakes hands within TimeoutMs (a
    // signalled Cancel ends it) and checks the device. Report tells what was learned,
    // and on failure (null) why.
    static std::unique_ptr<TTlsLink> Open(TSocket S, const TTlsSettings& Settings,
                                          const std::string& Host, int32_t TimeoutMs,
                                          const TWakeHandle* Cancel, TTlsReport& Report);
    ~TTlsLink();
    TTlsLink(const TTlsLink&) = delete;
    TTlsLink& operator=(const TTlsLink&) = delete;

    // As RecvWithTimeout and SendWithTimeout (socketio.h): the byte count (0 when the
    // device ended the session), kSocketError, kSocketTimeout.
    int32_t Recv(void* Buffer, uint32_t Len, int32_t TimeoutMs, const TWakeHandle* Cancel);
    int32_t Send(const void* Buffer, uint32_t Len, int32_t TimeoutMs, const TWakeHandle* Cancel);
    // What is waiting, without waiting: as SocketReadWaiting (socketops.h).
    int64_t ReadWaiting(uint8_t* Buffer, uint32_t Size);
    // True once the session is over (the device closed it or a fatal error came): no
    // transfer can succeed any more.
    bool Broken() const;
    // Why the device ended the session, when it said so (an alert), else empty.
    std::string BrokenText() const;
    // Tells the device the session ends (close_notify), without waiting.
    void Close();

    // The platform's state of a link (its folder defines it).
    struct TImpl;

private:
    explicit TTlsLink(std::unique_ptr<TImpl> Impl);
    std::unique_ptr<TImpl> FImpl;
};
