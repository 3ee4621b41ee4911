/*
 * Builds the OpenSSL server context for Modbus/TCP Security and runs one client's tunnel through
 * it. The constructor loads the key and certificate, may re-issue the certificate for a fault
 * mode, then installs it with the CA file that client certificates are checked against. Tunnel
 * makes the accepted socket non-blocking and repeats SSL_accept until it succeeds. It then relays
 * decrypted bytes to the plain socket-pair end and plain bytes back through SSL_write until either
 * side ends or StopFd becomes readable. WaitFor turns the library's want-read or want-write into a
 * poll that also watches StopFd, and the handshake, SendAll and the relay all use it.
 */
#include "simtls.h"

#include "simcerts.h"
#include "simstate.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mbsim {

namespace {

// The handshake's time limit.
constexpr int kHandshakeMs = 5000;

// Deleters that let unique_ptr release the context and the session through OpenSSL's own free
// calls.
struct TCtxFree {
    void operator()(SSL_CTX* Ctx) const { SSL_CTX_free(Ctx); }
};
struct TSslFree {
    void operator()(SSL* Ssl) const { SSL_free(Ssl); }
};

// Takes the first error on OpenSSL's queue, appends its text to What and throws it as TSimError.
[[noreturn]] void Fail(const std::string& What) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw TSimError(What + ": " + reason);
}

// Waits for what the library asked on Fd (or for StopFd); false on stop or time-out.
bool WaitFor(SSL* Ssl, int Result, int Fd, int StopFd, int Ms) {
    // Any other error, such as a closed connection or a protocol failure, cannot be helped by
    // waiting, so the caller gives up.
    const int error = SSL_get_error(Ssl, Result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return false;
    }
    // The first entry waits in the direction the library asked for; the second watches the stop
    // descriptor.
    pollfd fds[2] = {{Fd, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                     {StopFd, POLLIN, 0}};
    // A poll error, a time-out (0) or a readable StopFd all give false; if Fd and StopFd are both
    // ready, the stop wins.
    return poll(fds, 2, Ms) > 0 && fds[1].revents == 0;
}

// Writes all of Data to the TLS client; false when the session broke.
bool SendAll(SSL* Ssl, int Fd, int StopFd, const char* Data, int Size) {
    // With partial writes enabled, SSL_write may take only part of Data, and the loop advances
    // past what it took. Each wait is bounded by kHandshakeMs, so a client that stops reading for
    // that long ends the session.
    while (Size > 0) {
        const int n = SSL_write(Ssl, Data, Size);
        if (n > 0) {
            Data += n;
            Size -= n;
        } else if (!WaitFor(Ssl, n, Fd, StopFd, kHandshakeMs)) {
            return false;
        }
    }
    return true;
}

// The plain-socket counterpart of SendAll. MSG_NOSIGNAL turns a closed peer into an error instead
// of SIGPIPE, and a send of zero bytes also counts as failure.
bool WriteAll(int Fd, const char* Data, ssize_t Size) {
    while (Size > 0) {
        const ssize_t n = send(Fd, Data, size_t(Size), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        Data += n;
        Size -= n;
    }
    return true;
}

} // namespace

struct TTlsServer::TImpl {
    std::unique_ptr<SSL_CTX, TCtxFree> Ctx;
};

TTlsServer::TTlsServer(const TTlsOptions& Options) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = FImpl->Ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Partial writes let SendAll resume after a short SSL_write, and the moving-buffer mode allows
    // a retried write to come from a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    TKey key = ReadKey(Options.KeyFile);
    TCert cert = ReadCertificate(Options.CertFile);
    if (Options.Fault == "expired") {
        if (Options.CaKeyFile.empty()) {
            throw TSimError("--tls-fault expired needs --tls-ca-key (the CA's key re-issues the "
                            "certificate)");
        }
        TCert ca = ReadCertificate(Options.CaFile);
        TKey caKey = ReadKey(Options.CaKeyFile);
        // The same hosts as the certificate given: the dates are its only fault.
        cert = IssueCertificate({"mbsim expired", false, -30, -1, "", "", cert.get()}, key.get(),
                                ca.get(), caKey.get());
    } else if (Options.Fault == "wrong-ca") {
        // The wrong-ca mode makes a fresh key and a self-issued CA certificate that the clients'
        // CA file does not hold. It then re-issues the server certificate under that CA with the
        // server's own key, so the chain fails only at its root.
        TKey otherKey = NewKey();
        TCert other = IssueCertificate({"mbsim other CA", true, -1, 365, "", "", nullptr},
                                       otherKey.get(), nullptr, nullptr);
        cert = IssueCertificate({"mbsim wrong CA", false, -1, 365, "", "", cert.get()}, key.get(),
                                other.get(), otherKey.get());
    } else if (!Options.Fault.empty()) {
        throw TSimError("--tls-fault takes expired or wrong-ca");
    }
    // check_private_key confirms that the key matches the certificate; if any of the three calls
    // fails, Fail reports the queued reason.
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        Fail("the TLS certificate and key do not fit");
    }
    // The CA file given for the clients is also the store their certificates are verified against.
    if (SSL_CTX_load_verify_locations(ctx, Options.CaFile.c_str(), nullptr) != 1) {
        Fail("cannot read the CA file " + Options.CaFile);
    }
    // The clients' certificates must chain to the CA: a client without one is refused.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

TTlsServer::~TTlsServer() = default;

bool TTlsServer::Tunnel(int Fd, int Plain, int StopFd, bool Verbose) const {
    std::unique_ptr<SSL, TSslFree> ssl(SSL_new(FImpl->Ctx.get()));
    SSL* s = ssl.get();
    // In non-blocking mode, SSL_accept, SSL_read and SSL_write return want-read or want-write
    // instead of blocking, so every wait goes through poll and StopFd can interrupt it.
    fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(s, Fd);
    int r = 0;
    // Each unfinished handshake step may wait up to kHandshakeMs, so a client that stalls for that
    // long fails the handshake.
    while ((r = SSL_accept(s)) != 1) {
        if (!WaitFor(s, r, Fd, StopFd, kHandshakeMs)) {
            if (Verbose) {
                char reason[256] = "";
                ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
                std::fprintf(stderr, "mbsim: TLS handshake failed: %s\n", reason);
            }
            return false;
        }
    }
    char buffer[4096];
    for (;;) {
        // Decrypted input the library holds needs no wait.
        pollfd fds[3] = {{Fd, POLLIN, 0}, {Plain, POLLIN, 0}, {StopFd, POLLIN, 0}};
        // When poll is skipped or fails with EINTR, every revents stays 0 from the initialiser, so
        // StopFd is not seen until a later pass.
        if (SSL_pending(s) == 0 && poll(fds, 3, -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[2].revents != 0) {
            break;
        }
        if (SSL_pending(s) > 0 || fds[0].revents != 0) {
            const int n = SSL_read(s, buffer, sizeof buffer);
            if (n > 0 && !WriteAll(Plain, buffer, n)) {
                break;
            }
            // A failed read ends the tunnel unless the library can go on at once or only needs
            // more bytes to arrive (want-read). A clean close from the client therefore ends the
            // loop.
            if (n <= 0 && !WaitFor(s, n, Fd, StopFd, 0) &&
                SSL_get_error(s, n) != SSL_ERROR_WANT_READ) {
                break;
            }
        }
        if (fds[1].revents != 0) {
            // A zero-byte recv means the serving side shut down its end of the pair.
            const ssize_t n = recv(Plain, buffer, sizeof buffer, 0);
            if (n <= 0 || !SendAll(s, Fd, StopFd, buffer, int(n))) {
                break;
            }
        }
    }
    // Sends the close notification. True only reports that the handshake succeeded, whatever ended
    // the relay.
    SSL_shutdown(s);
    return true;
}

} // namespace mbsim
