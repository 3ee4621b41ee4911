// TLS links on POSIX with OpenSSL: a fresh context per connection (the key is read
// from its file only while connecting), TLS 1.2 and 1.3 only, the device's certificate
// checked by a verification callback of our own (dates, then the pin, then the chain
// to the CA file with the host the user set in its subjectAltName), so every refusal
// has its cause and the device's fingerprint and subject. After a TLS 1.3 handshake the link waits
// briefly for the device's session tickets or its alert: a device that refuses the program's
// certificate says so only after the client has finished its side of the handshake.
#include "socketio.h"
#include "tlslink.h"
#include "tlsrole.h"
#include "wakeup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using TClock = std::chrono::steady_clock;

// The longest a TLS 1.3 link waits after its handshake for the device's verdict on the
// program's certificate (its session tickets, or an alert).
constexpr int32_t kVerdictWaitMs = 1000;

template <class T, void (*Free)(T*)> struct TFree {
    void operator()(T* P) const { Free(P); }
};
using TCtxPtr = std::unique_ptr<SSL_CTX, TFree<SSL_CTX, SSL_CTX_free>>;
using TSslPtr = std::unique_ptr<SSL, TFree<SSL, SSL_free>>;
using TBioPtr = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TObjPtr = std::unique_ptr<ASN1_OBJECT, TFree<ASN1_OBJECT, ASN1_OBJECT_free>>;

std::string LibraryReason() {
    const unsigned long err = ERR_peek_last_error();
    if (err == 0)
        return errno != 0 ? std::strerror(errno) : "unknown reason";
    const char* reason = ERR_reason_error_string(err);
    return reason ? reason : "unknown reason";
}

// Why a file cannot be opened for reading, or empty when it can.
std::string UnreadableReason(const std::string& File) {
    std::FILE* f = std::fopen(File.c_str(), "rb");
    if (f == nullptr)
        return std::strerror(errno);
    std::fclose(f);
    return std::string();
}

std::string Fingerprint(X509* Cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(Cert, EVP_sha256(), digest, &length) != 1)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string SubjectText(X509* Cert) {
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(Cert), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return std::string();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string DateText(const ASN1_TIME* Time) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(Time, &tm) != 1)
        return "an unreadable date";
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// An address of a subjectAltName as text: dotted for IPv4, eight groups for IPv6.
std::string AddressText(const ASN1_OCTET_STRING* Address) {
    const unsigned char* bytes = ASN1_STRING_get0_data(Address);
    const int length = ASN1_STRING_length(Address);
    std::string text;
    char part[8];
    if (length == 4) {
        for (int i = 0; i < 4; ++i) {
            std::snprintf(part, sizeof(part), i ? ".%u" : "%u", bytes[i]);
            text += part;
        }
    } else if (length == 16) {
        for (int i = 0; i < 16; i += 2) {
            std::snprintf(part, sizeof(part), i ? ":%x" : "%x", (bytes[i] << 8) | bytes[i + 1]);
            text += part;
        }
    }
    return text;
}

// The host names and addresses of the certificate's subjectAltName, ", " between them.
std::string AltNamesText(X509* Cert) {
    using TNamesPtr = std::unique_ptr<GENERAL_NAMES, TFree<GENERAL_NAMES, GENERAL_NAMES_free>>;
    TNamesPtr names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(Cert, NID_subject_alt_name, nullptr, nullptr)));
    std::string text;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        std::string one;
        if (name->type == GEN_DNS)
            one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        else if (name->type == GEN_IPADD)
            one = AddressText(name->d.iPAddress);
        if (!one.empty())
            text += (text.empty() ? "" : ", ") + one;
    }
    return text;
}

// What the verification callback decided, for the link's report.
struct TVerifyState {
    const TTlsSettings* Settings = nullptr;
    std::string Pin; // normalized, empty when none
    TTlsFailure Failure = TTlsFailure::None;
    TTlsDetails Details;
};

TTlsFailure ChainFailure(int Error) {
    switch (Error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return TTlsFailure::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return TTlsFailure::NotYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return TTlsFailure::UnknownCa;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TTlsFailure::HostMismatch;
    default:
        return TTlsFailure::Untrusted;
    }
}

// The device's certificate: its dates, then the pin, then the chain to the CA file and
// the host (the link's verification parameters carry it when there is no pin).
// Refuses (0) with the cause in the state; the handshake then ends with an alert.
int VerifyDevice(X509_STORE_CTX* Store, void* Arg) {
    auto& state = *static_cast<TVerifyState*>(Arg);
    X509* leaf = X509_STORE_CTX_get0_cert(Store);
    if (leaf == nullptr) {
        state.Failure = TTlsFailure::Untrusted;
        state.Details.Reason = "no certificate";
        return 0;
    }
    state.Details.Fingerprint = Fingerprint(leaf);
    state.Details.Subject = SubjectText(leaf);
    state.Details.File = state.Settings->CaFile;
    auto refuse = [&](TTlsFailure Failure, int Error) {
        state.Failure = Failure;
        X509_STORE_CTX_set_error(Store, Error);
        return 0;
    };
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
        state.Details.Date = DateText(X509_get0_notAfter(leaf));
        return refuse(TTlsFailure::Expired, X509_V_ERR_CERT_HAS_EXPIRED);
    }
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
        state.Details.Date = DateText(X509_get0_notBefore(leaf));
        return refuse(TTlsFailure::NotYetValid, X509_V_ERR_CERT_NOT_YET_VALID);
    }
    if (!state.Pin.empty() && state.Pin != state.Details.Fingerprint)
        return refuse(TTlsFailure::PinMismatch, X509_V_ERR_CERT_REJECTED);
    if (!state.Settings->CaFile.empty()) {
        if (X509_verify_cert(Store) != 1) {
            const int error = X509_STORE_CTX_get_error(Store);
            state.Details.Reason = X509_verify_cert_error_string(error);
            state.Details.Names = AltNamesText(leaf);
            return refuse(ChainFailure(error), error);
        }
        return 1;
    }
    if (state.Pin.empty())
        return refuse(TTlsFailure::NoTrust, X509_V_ERR_CERT_UNTRUSTED);
    return 1;
}

// Waits on the socket for what the library asked; false with the failure set when the
// time is up or the wait was cancelled.
bool WaitFor(TSocket S, int SslError, TClock::time_point Deadline, const TWakeHandle* Cancel,
             TTlsFailure& Failure) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    if (left <= 0) {
        Failure = TTlsFailure::TimedOut;
        return false;
    }
    const TWaitFor what = SslError == SSL_ERROR_WANT_WRITE ? wfWrite : wfRead;
    switch (WaitReady(static_cast<TWaitHandle>(S), what, left, Cancel)) {
    case rrReady:
    case rrBroken:
        return true;
    case rrTimeOut:
        Failure = TTlsFailure::TimedOut;
        return false;
    case rrWoken:
        Failure = TTlsFailure::Cancelled;
        return false;
    default:
        Failure = TTlsFailure::HandshakeFailed;
        return false;
    }
}

bool PeerRefusalReason(int Reason) {
    switch (Reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return true;
    default:
        return false;
    }
}

bool VersionReason(int Reason) {
    switch (Reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_TLSV1_ALERT_INAPPROPRIATE_FALLBACK:
        return true;
    default:
        return false;
    }
}

// The cause of a failed handshake or transfer from the library's error queue.
TTlsFailure ClassifyError(int SslError, TTlsDetails& Details) {
    const unsigned long err = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(err);
    Details.Reason = LibraryReason();
    if (SslError == SSL_ERROR_ZERO_RETURN || (SslError == SSL_ERROR_SYSCALL && err == 0) ||
        reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return TTlsFailure::PeerClosed;
    if (PeerRefusalReason(reason))
        return TTlsFailure::PeerRefusedCert;
    if (VersionReason(reason))
        return TTlsFailure::NoCommonVersion;
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG)
        return TTlsFailure::NotTls;
    return TTlsFailure::HandshakeFailed;
}

// The private key, read from its file now; false with the failure set.
bool UseKey(SSL_CTX* Ctx, const TTlsSettings& Settings, TTlsFailure& Failure,
            TTlsDetails& Details) {
    Details.File = Settings.KeyFile;
    if (const std::string why = UnreadableReason(Settings.KeyFile); !why.empty()) {
        Details.Reason = why;
        Failure = TTlsFailure::KeyUnreadable;
        return false;
    }
    TBioPtr bio(BIO_new_file(Settings.KeyFile.c_str(), "rb"));
    // No pass phrase is asked for: an encrypted key cannot be read.
    auto noPassword = [](char*, int, int, void*) { return 0; };
    TKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr);
    if (!key) {
        Details.Reason = "no unencrypted private key in PEM form (" + LibraryReason() + ")";
        Failure = TTlsFailure::KeyUnreadable;
        return false;
    }
    if (SSL_CTX_use_PrivateKey(Ctx, key.get()) != 1 || SSL_CTX_check_private_key(Ctx) != 1) {
        Failure = TTlsFailure::KeyMismatch;
        return false;
    }
    return true;
}

// Asks the chain check for Host in the device's subjectAltName: an address as an
// iPAddress entry, a name as a dNSName entry (a wildcard only as a whole left-most
// label); the certificate's subject is never taken for a name. False when OpenSSL
// refused the host.
bool ExpectHost(SSL* Ssl, const std::string& Host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(Ssl);
    if (Host.empty())
        return false;
    if (X509_VERIFY_PARAM_set1_ip_asc(param, Host.c_str()) == 1)
        return true;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, Host.c_str(), Host.size()) == 1;
}

// The role in the program's certificate: its extension decoded, or empty.
std::string OwnRole(SSL_CTX* Ctx) {
    X509* own = SSL_CTX_get0_certificate(Ctx);
    TObjPtr oid(OBJ_txt2obj(SModbusRoleOid, 1));
    if (own == nullptr || !oid)
        return std::string();
    const int at = X509_get_ext_by_OBJ(own, oid.get(), -1);
    if (at < 0)
        return std::string();
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(own, at));
    const std::optional<std::string> role = DecodeModbusRole(
        ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
    return role ? *role : std::string("(an unreadable role extension)");
}

// A context of the program's certificate and key, TLS 1.2 and 1.3 only, with the CA
// file and the device check; null with the failure set.
TCtxPtr MakeContext(const TTlsSettings& Settings, TVerifyState& State, TTlsFailure& Failure,
                    TTlsDetails& Details) {
    TCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        Details.Reason = LibraryReason();
        Failure = TTlsFailure::HandshakeFailed;
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Details.File = Settings.CertFile;
    if (const std::string why = UnreadableReason(Settings.CertFile); !why.empty()) {
        Details.Reason = why;
        Failure = TTlsFailure::CertUnreadable;
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), Settings.CertFile.c_str()) != 1) {
        Details.Reason = "no certificate in PEM form (" + LibraryReason() + ")";
        Failure = TTlsFailure::CertUnreadable;
        return nullptr;
    }
    if (!UseKey(ctx.get(), Settings, Failure, Details))
        return nullptr;
    if (!Settings.CaFile.empty()) {
        Details.File = Settings.CaFile;
        if (const std::string why = UnreadableReason(Settings.CaFile); !why.empty()) {
            Details.Reason = why;
            Failure = TTlsFailure::CaUnreadable;
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx.get(), Settings.CaFile.c_str(), nullptr) != 1) {
            Details.Reason = "no CA certificate in PEM form (" + LibraryReason() + ")";
            Failure = TTlsFailure::CaUnreadable;
            return nullptr;
        }
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyDevice, &State);
    return ctx;
}

std::string KeyWarning(const std::string& KeyFile) {
    struct stat info {};
    if (stat(KeyFile.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return TlsKeyWarningText(KeyFile);
    return std::string();
}

} // namespace

struct TTlsLink::TImpl {
    TCtxPtr Ctx;
    TSslPtr Ssl;
    TSocket Socket = INVALID_SOCKET;
    TVerifyState Verify;
    bool Broken = false;
    std::string BrokenText;
    // A TLS 1.3 device sent its session tickets: it accepted the program's certificate.
    bool TicketSeen = false;
    // The device sent a handshake message; the program sent its certificate. A device
    // that closes the connection without an alert is told apart by them.
    bool DeviceSpoke = false;
    bool CertificateSent = false;

    // One library call with the waits it asks for, until Deadline: its result (> 0),
    // 0 when the session ended, or < 0 with Failure set.
    template <class Call>
    int Run(Call&& C, TClock::time_point Deadline, const TWakeHandle* Cancel, TTlsFailure& Failure,
            TTlsDetails& Details);
    // Ends the session for good, keeping why the device ended it.
    void Break(TTlsFailure Failure, const TTlsDetails& Details);
    // A transfer's result as RecvWithTimeout/SendWithTimeout give it, from Run's.
    int32_t Outcome(int Result, TTlsFailure Failure, const TTlsDetails& Details);
};

int32_t TTlsLink::TImpl::Outcome(int Result, TTlsFailure Failure, const TTlsDetails& Details) {
    if (Result > 0)
        return Result;
    if (Failure == TTlsFailure::TimedOut)
        return kSocketTimeout;
    if (Failure == TTlsFailure::Cancelled) {
        errno = ECANCELED;
        return kSocketError;
    }
    Break(Failure, Details);
    return Result == 0 ? 0 : kSocketError;
}

template <class Call>
int TTlsLink::TImpl::Run(Call&& C, TClock::time_point Deadline, const TWakeHandle* Cancel,
                         TTlsFailure& Failure, TTlsDetails& Details) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = C();
        if (r > 0)
            return r;
        const int error = SSL_get_error(Ssl.get(), r);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            Failure = ClassifyError(error, Details);
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        if (!WaitFor(Socket, error, Deadline, Cancel, Failure))
            return -1;
    }
}

// Handshake messages as they pass (for what a silent close means).
void NoteMessage(int WriteP, int /*Version*/, int ContentType, const void* Buf, size_t Len,
                 SSL* Ssl, void* /*Arg*/) {
    constexpr int kHandshake = 22;
    constexpr uint8_t kCertificate = 11;
    if (ContentType != kHandshake || Len == 0)
        return;
    auto* impl = static_cast<TTlsLink::TImpl*>(SSL_get_app_data(Ssl));
    if (WriteP == 0)
        impl->DeviceSpoke = true;
    else if (static_cast<const uint8_t*>(Buf)[0] == kCertificate)
        impl->CertificateSent = true;
}

// A close without an alert: before the device said anything, it wants none of the
// program's protocol versions; after the program's certificate, it refused it.
TTlsFailure SilentClose(const TTlsLink::TImpl& Impl, TTlsDetails& Details) {
    if (!Impl.DeviceSpoke) {
        Details.Reason = "the device closed the connection on the program's greeting";
        return TTlsFailure::NoCommonVersion;
    }
    if (Impl.CertificateSent) {
        Details.Reason = "the device closed the connection on receiving it";
        return TTlsFailure::PeerRefusedCert;
    }
    return TTlsFailure::PeerClosed;
}

void TTlsLink::TImpl::Break(TTlsFailure Failure, const TTlsDetails& Details) {
    Broken = true;
    if (Failure == TTlsFailure::PeerRefusedCert)
        BrokenText = TlsFailureText(Failure, Details);
}

TTlsLink::TTlsLink(std::unique_ptr<TImpl> Impl) : FImpl(std::move(Impl)) {}

TTlsLink::~TTlsLink() = default;

bool TlsAvailable() {
    return true;
}

std::unique_ptr<TTlsLink> TTlsLink::Open(TSocket S, const TTlsSettings& Settings,
                                         const std::string& Host, int32_t TimeoutMs,
                                         const TWakeHandle* Cancel, TTlsReport& Report) {
    Report = TTlsReport{};
    TTlsDetails details;
    auto fail = [&](TTlsFailure Failure) -> std::unique_ptr<TTlsLink> {
        if (Failure == TTlsFailure::TimedOut)
            details.Reason = std::to_string(TimeoutMs);
        Report.Failure = Failure;
        Report.Text = TlsFailureText(Failure, details);
        return nullptr;
    };
    if (Settings.CertFile.empty() || Settings.KeyFile.empty())
        return fail(TTlsFailure::NoCertificate);
    auto impl = std::make_unique<TImpl>();
    impl->Socket = S;
    impl->Verify.Settings = &Settings;
    impl->Verify.Pin = NormalizeTlsPin(Settings.Pin);
    if (!Settings.Pin.empty() && impl->Verify.Pin.empty())
        return fail(TTlsFailure::BadPin);
    Report.KeyWarning = KeyWarning(Settings.KeyFile);
    TTlsFailure failure = TTlsFailure::None;
    impl->Ctx = MakeContext(Settings, impl->Verify, failure, details);
    if (!impl->Ctx)
        return fail(failure);
    Report.Role = OwnRole(impl->Ctx.get());
    // Session tickets are only a sign here: none is kept.
    SSL_CTX_set_session_cache_mode(impl->Ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(impl->Ctx.get(), [](SSL* Ssl, SSL_SESSION*) {
        static_cast<TImpl*>(SSL_get_app_data(Ssl))->TicketSeen = true;
        return 0;
    });
    impl->Ssl.reset(SSL_new(impl->Ctx.get()));
    if (!impl->Ssl || SSL_set_fd(impl->Ssl.get(), static_cast<int>(S)) != 1) {
        details.Reason = LibraryReason();
        return fail(TTlsFailure::HandshakeFailed);
    }
    // A pinned certificate is an exact identity; a CA's is checked for the host too.
    impl->Verify.Details.Host = Host;
    if (impl->Verify.Pin.empty() && !ExpectHost(impl->Ssl.get(), Host)) {
        details.Reason = "\"" + Host + "\" is no host name or address";
        return fail(TTlsFailure::HandshakeFailed);
    }
    SSL_set_app_data(impl->Ssl.get(), impl.get());
    SSL_set_msg_callback(impl->Ssl.get(), NoteMessage);
    const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    SSL* ssl = impl->Ssl.get();
    const int done =
        impl->Run([&] { return SSL_connect(ssl); }, deadline, Cancel, failure, details);
    const TVerifyState& verify = impl->Verify;
    Report.PeerFingerprint = verify.Details.Fingerprint;
    Report.PeerSubject = verify.Details.Subject;
    if (done <= 0) {
        if (verify.Failure != TTlsFailure::None) {
            details = verify.Details;
            return fail(verify.Failure);
        }
        if (failure == TTlsFailure::None || failure == TTlsFailure::PeerClosed)
            failure = SilentClose(*impl, details);
        return fail(failure);
    }
    if (SSL_version(ssl) == TLS1_3_VERSION) {
        // The device's verdict on the program's certificate: tickets, or an alert.
        const auto verdictBy =
            std::min(deadline, TClock::now() + std::chrono::milliseconds(kVerdictWaitMs));
        uint8_t byte = 0;
        TTlsFailure verdict = TTlsFailure::None;
        // A peek that took the tickets in still asks for more to read: the tickets are
        // looked at again before any wait, or the link would wait out the whole time.
        auto peekVerdict = [&] {
            const int r = impl->TicketSeen ? 1 : SSL_peek(ssl, &byte, 1);
            return impl->TicketSeen ? 1 : r;
        };
        const int peeked = impl->Run(peekVerdict, verdictBy, Cancel, verdict, details);
        if (peeked <= 0 && verdict != TTlsFailure::TimedOut) {
            if (verdict == TTlsFailure::None || verdict == TTlsFailure::PeerClosed)
                verdict = SilentClose(*impl, details);
            return fail(verdict);
        }
    }
    Report.Protocol = SSL_get_version(ssl);
    return std::unique_ptr<TTlsLink>(new TTlsLink(std::move(impl)));
}

int32_t TTlsLink::Recv(void* Buffer, uint32_t Len, int32_t TimeoutMs, const TWakeHandle* Cancel) {
    if (FImpl->Broken)
        return 0;
    TTlsFailure failure = TTlsFailure::None;
    TTlsDetails details;
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    SSL* ssl = FImpl->Ssl.get();
    const int r = FImpl->Run([&] { return SSL_read(ssl, Buffer, static_cast<int>(Len)); }, deadline,
                             Cancel, failure, details);
    return FImpl->Outcome(r, failure, details);
}

int32_t TTlsLink::Send(const void* Buffer, uint32_t Len, int32_t TimeoutMs,
                       const TWakeHandle* Cancel) {
    if (FImpl->Broken)
        return kSocketError;
    TTlsFailure failure = TTlsFailure::None;
    TTlsDetails details;
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    SSL* ssl = FImpl->Ssl.get();
    const int r = FImpl->Run([&] { return SSL_write(ssl, Buffer, static_cast<int>(Len)); },
                             deadline, Cancel, failure, details);
    return FImpl->Outcome(r == 0 ? -1 : r, failure, details);
}

int64_t TTlsLink::ReadWaiting(uint8_t* Buffer, uint32_t Size) {
    if (FImpl->Broken)
        return 0;
    ERR_clear_error();
    const int r = SSL_read(FImpl->Ssl.get(), Buffer, static_cast<int>(Size));
    if (r > 0)
        return r;
    const int error = SSL_get_error(FImpl->Ssl.get(), r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return MoveWouldBlock;
    TTlsDetails details;
    FImpl->Break(ClassifyError(error, details), details);
    return error == SSL_ERROR_ZERO_RETURN ? 0 : MoveFailed;
}

bool TTlsLink::Broken() const {
    return FImpl->Broken;
}

std::string TTlsLink::BrokenText() const {
    return FImpl->BrokenText;
}

void TTlsLink::Close() {
    if (!FImpl->Broken) {
        ERR_clear_error();
        (void)SSL_shutdown(FImpl->Ssl.get());
        ERR_clear_error();
    }
    FImpl->Broken = true;
}
