/*
 * Turns a TLS failure kind and its details into the message the user sees, and checks a pinned
 * certificate fingerprint. TlsFailureText picks one fixed text per failure kind and fills in the
 * file, subject, fingerprint, date, host or reason from TTlsDetails. TlsKeyWarningText fills in
 * the key-file permission warning. NormalizeTlsPin turns a fingerprint as typed into the one form
 * used for comparison, or rejects it.
 */
#include "tlslink.h"

#include "textutils.h"

#include <cctype>

namespace {

// The %s slots of each text match, in count and order, the arguments TlsFailureText passes for it,
// so a changed text needs its call changed with it.
constexpr const char* STlsNotBuilt =
    "Modbus/TCP Security (TLS) is not built into this program on this system.";
constexpr const char* STlsNoCertificate =
    "No certificate for the program: set MODBUS_TLS_CERT and MODBUS_TLS_KEY to the "
    "program's certificate and key.";
constexpr const char* STlsNoTrustFmt =
    "The device was refused: nothing to check its certificate against; set MODBUS_TLS_CA "
    "to the CA file, or pin this device with MODBUS_TLS_PIN=%s (subject %s).";
constexpr const char* STlsBadPin =
    "MODBUS_TLS_PIN is not a SHA-256 fingerprint (64 hexadecimal digits).";
constexpr const char* STlsCertUnreadableFmt = "The certificate file \"%s\" cannot be read: %s.";
constexpr const char* STlsKeyUnreadableFmt = "The key file \"%s\" cannot be read: %s.";
constexpr const char* STlsKeyMismatchFmt =
    "The key file \"%s\" does not match the program's certificate.";
constexpr const char* STlsCaUnreadableFmt = "The CA file \"%s\" cannot be read: %s.";
constexpr const char* STlsExpiredFmt =
    "The device's certificate expired on %s (subject %s, SHA-256 %s).";
constexpr const char* STlsNotYetValidFmt =
    "The device's certificate is not valid before %s (subject %s, SHA-256 %s).";
constexpr const char* STlsUnknownCaFmt =
    "The device's certificate was not issued by a CA in \"%s\" (subject %s, SHA-256 %s).";
constexpr const char* STlsHostMismatchFmt =
    "The device's certificate is for %s, not for %s (subject %s); if this is the right "
    "device, pin it with MODBUS_TLS_PIN=%s.";
constexpr const char* STlsNoHostNamesFmt =
    "The device's certificate names no host or address (it has no subjectAltName), so it "
    "cannot be checked as %s (subject %s); if this is the right device, pin it with "
    "MODBUS_TLS_PIN=%s.";
constexpr const char* STlsPinMismatchFmt =
    "The device's certificate is not the pinned one: its SHA-256 is %s (subject %s).";
constexpr const char* STlsUntrustedFmt =
    "The device's certificate failed the check: %s (subject %s, SHA-256 %s).";
constexpr const char* STlsPeerRefusedFmt =
    "The device refused the program's certificate (%s): is it issued by a CA the device "
    "trusts, and still valid?";
constexpr const char* STlsNoCommonVersionFmt =
    "The device and the program have no TLS version in common (the program speaks TLS 1.2 "
    "and 1.3 only): %s.";
constexpr const char* STlsNotTls =
    "The device does not answer in TLS: is this a plain Modbus/TCP port?";
constexpr const char* STlsPeerClosed =
    "The device closed the connection during the TLS handshake: does it speak TLS on this "
    "port?";
constexpr const char* STlsTimedOutFmt = "The device did not finish the TLS handshake within %s ms.";
constexpr const char* STlsFailedFmt = "The TLS handshake failed: %s.";
constexpr const char* STlsKeyWarningFmt =
    "The key file \"%s\" can be read by other users; make it readable by its owner only "
    "(chmod 600).";
// The pin's length in hex digits (SHA-256).
constexpr size_t kPinDigits = 64;

} // namespace

// One case per failure kind. Kinds without a detail slot return their fixed text, and the rest
// fill the slots from D.
std::string TlsFailureText(TTlsFailure Failure, const TTlsDetails& D) {
    // These pointers borrow D's strings and are used only within this call, while D is alive.
    const char* file = D.File.c_str();
    const char* subject = D.Subject.c_str();
    const char* print = D.Fingerprint.c_str();
    switch (Failure) {
    // Neither of these kinds has a message, so both get an empty string.
    case TTlsFailure::None:
    case TTlsFailure::Cancelled:
        return std::string();
    case TTlsFailure::NotBuilt:
        return STlsNotBuilt;
    case TTlsFailure::NoCertificate:
        return STlsNoCertificate;
    case TTlsFailure::NoTrust:
        return FormatText(STlsNoTrustFmt, print, subject);
    case TTlsFailure::BadPin:
        return STlsBadPin;
    case TTlsFailure::CertUnreadable:
        return FormatText(STlsCertUnreadableFmt, file, D.Reason.c_str());
    case TTlsFailure::KeyUnreadable:
        return FormatText(STlsKeyUnreadableFmt, file, D.Reason.c_str());
    case TTlsFailure::KeyMismatch:
        return FormatText(STlsKeyMismatchFmt, file);
    case TTlsFailure::CaUnreadable:
        return FormatText(STlsCaUnreadableFmt, file, D.Reason.c_str());
    case TTlsFailure::Expired:
        return FormatText(STlsExpiredFmt, D.Date.c_str(), subject, print);
    case TTlsFailure::NotYetValid:
        return FormatText(STlsNotYetValidFmt, D.Date.c_str(), subject, print);
    case TTlsFailure::UnknownCa:
        return FormatText(STlsUnknownCaFmt, file, subject, print);
    // An empty Names list means the certificate named no host or address at all, which gets its
    // own text; otherwise the names it does hold are shown beside the expected host.
    case TTlsFailure::HostMismatch:
        return D.Names.empty() ? FormatText(STlsNoHostNamesFmt, D.Host.c_str(), subject, print)
                               : FormatText(STlsHostMismatchFmt, D.Names.c_str(), D.Host.c_str(),
                                            subject, print);
    case TTlsFailure::PinMismatch:
        return FormatText(STlsPinMismatchFmt, print, subject);
    case TTlsFailure::Untrusted:
        return FormatText(STlsUntrustedFmt, D.Reason.c_str(), subject, print);
    case TTlsFailure::PeerRefusedCert:
        return FormatText(STlsPeerRefusedFmt, D.Reason.c_str());
    case TTlsFailure::NoCommonVersion:
        return FormatText(STlsNoCommonVersionFmt, D.Reason.c_str());
    case TTlsFailure::NotTls:
        return STlsNotTls;
    case TTlsFailure::PeerClosed:
        return STlsPeerClosed;
    // For a timeout, Reason holds the handshake limit in milliseconds, as text.
    case TTlsFailure::TimedOut:
        return FormatText(STlsTimedOutFmt, D.Reason.c_str());
    // HandshakeFailed leaves the switch and gets the general text below, as does any value the
    // switch does not list.
    case TTlsFailure::HandshakeFailed:
        break;
    }
    return FormatText(STlsFailedFmt, D.Reason.c_str());
}

// The key file's path is the only detail this warning shows.
std::string TlsKeyWarningText(const std::string& KeyFile) {
    return FormatText(STlsKeyWarningFmt, KeyFile.c_str());
}

// Returns the pin as 64 lowercase hex digits, or an empty string when the pin cannot be a SHA-256
// fingerprint.
std::string NormalizeTlsPin(const std::string& Pin) {
    std::string digits;
    for (const char c : Pin) {
        const auto u = static_cast<unsigned char>(c);
        // Colons and white space are dropped, so "AB:CD:…" as a certificate tool prints it and
        // "abcd…" normalize alike.
        if (c == ':' || std::isspace(u))
            continue;
        // Any other non-hex character rejects the whole pin rather than being skipped.
        if (!std::isxdigit(u))
            return std::string();
        // Lowercasing lets a pin typed in capitals match one written in lowercase.
        digits += static_cast<char>(std::tolower(u));
    }
    // The length is checked only after stripping. For example, 32 colon-separated pairs (95
    // characters) give 64 digits and pass, while 63 digits return empty.
    return digits.size() == kPinDigits ? digits : std::string();
}
