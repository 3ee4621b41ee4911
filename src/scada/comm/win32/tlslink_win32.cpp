// TLS links on Windows: not built. The program's TLS device kind is refused with a
// clear error (TTlsFailure::NotBuilt) rather than hidden; a Windows TLS would take
// either OpenSSL built for Windows (the POSIX file then serves, with Winsock's socket
// in SSL_set_fd) or the system's own TLS (Schannel through SSPI).
#include "tlslink.h"

struct TTlsLink::TImpl {};

TTlsLink::TTlsLink(std::unique_ptr<TImpl> Impl) : FImpl(std::move(Impl)) {}

TTlsLink::~TTlsLink() = default;

bool TlsAvailable() {
    return false;
}

std::unique_ptr<TTlsLink> TTlsLink::Open(TSocket, const TTlsSettings&, const std::string&, int32_t,
                                         const TWakeHandle*, TTlsReport& Report) {
    Report = TTlsReport{};
    Report.Failure = TTlsFailure::NotBuilt;
    Report.Text = TlsFailureText(TTlsFailure::NotBuilt, TTlsDetails{});
    return nullptr;
}

int32_t TTlsLink::Recv(void*, uint32_t, int32_t, const TWakeHandle*) {
    return -1;
}

int32_t TTlsLink::Send(const void*, uint32_t, int32_t, const TWakeHandle*) {
    return -1;
}

int64_t TTlsLink::ReadWaiting(uint8_t*, uint32_t) {
    return 0;
}

bool TTlsLink::Broken() const {
    return true;
}

std::string TTlsLink::BrokenText() const {
    return std::string();
}

void TTlsLink::Close() {}
