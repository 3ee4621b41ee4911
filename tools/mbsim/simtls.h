// Modbus/TCP Security for the simulator (mbsim --tls): a TLS server context with the
// simulator's certificate, key and the CA its clients' certificates must chain to (a
// client certificate is required), TLS 1.2 and 1.3; and the tunnel that serves one
// TLS client: the decrypted Modbus/TCP frames pass through a socket pair to the
// simulator's ordinary serving of a link. Fault modes serve a certificate that has
// expired (re-issued by the CA, whose key --tls-ca-key names) or one of a CA of its
// own (wrong-ca).
//
// Threads: the context is made on the main thread and shared, read-only, by the client
// threads; each tunnel runs on its client's thread.
#pragma once

#include <memory>
#include <string>

namespace mbsim {

struct TTlsOptions {
    std::string CertFile;
    std::string KeyFile;
    std::string CaFile;
    std::string CaKeyFile; // for the fault "expired"
    std::string Fault;     // "", "expired" or "wrong-ca"
};

class TTlsServer {
public:
    // Reads the files and applies the fault; throws TSimError with a clear text.
    explicit TTlsServer(const TTlsOptions& Options);
    ~TTlsServer();
    TTlsServer(const TTlsServer&) = delete;
    TTlsServer& operator=(const TTlsServer&) = delete;

    // Shakes hands with the client on Fd (an accepted TCP socket), then carries bytes
    // between it and Plain (one end of a socket pair) until either side closes or
    // StopFd becomes readable. Closes neither descriptor. Returns false when the
    // handshake failed (the reason goes to standard error when Verbose).
    bool Tunnel(int Fd, int Plain, int StopFd, bool Verbose) const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace mbsim
