// Modbus/TCP Security against two real TLS devices on 127.0.0.1: the simulator
// (mbsim --tls, its fault modes) and pymodbus's TLS server, an independent peer. Each
// case of the table gives the outcome (a link that carries a Modbus/TCP read, or a
// refusal) and the words the user is told. The certificates are made by the test.
#include "childprocess.h"
#include "mainthread.h"
#include "mbsim_process.h"
#include "networkport.h"
#include "peersocket.h"
#include "tempdir.h"
#include "testpki.h"
#include "tlsrole.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A Modbus/TCP read of holding register 0 of unit 1, and the length of its answer.
const TBytes SReadRequest = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06,
                             0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
constexpr uint32_t kAnswerSize = 11;

// What a case does to the program's settings, the pin of the device given.
using TAdjust = std::function<void(TTlsSettings&, const TTestPki&)>;

struct TTlsCase {
    const char* Name;
    // The device's certificate file in the PKI and, for mbsim, its fault mode.
    const char* DeviceCert;
    const char* Fault;
    TAdjust Adjust;
    // Connects and reads register 0 (whose value is given), or is refused with Words.
    bool Connects;
    TTlsFailure Failure;
    const char* Words;
};

void Good(TTlsSettings&, const TTestPki&) {}

TTlsSettings ProgramSettings(const TTestPki& Pki) {
    return {Pki.File("client.pem"), Pki.File("client.key"), Pki.File("ca.pem"), ""};
}

// The cases both devices share.
std::vector<TTlsCase> CommonCases() {
    return {
        {"good: its address in the subjectAltName", "device.pem", "", Good, true, TTlsFailure::None,
         ""},
        {"not yet valid", "notyet.pem", "", Good, false, TTlsFailure::NotYetValid,
         "The device's certificate is not valid before"},
        {"pinned right", "device.pem", "",
         [](TTlsSettings& S, const TTestPki& P) {
             S.CaFile.clear();
             S.Pin = P.DevicePin();
         },
         true, TTlsFailure::None, ""},
        {"pinned wrong", "device.pem", "",
         [](TTlsSettings& S, const TTestPki&) {
             S.CaFile.clear();
             S.Pin = std::string(64, 'a');
         },
         false, TTlsFailure::PinMismatch,
         "The device's certificate is not the pinned one: its SHA-256 is"},
        {"neither CA nor pin", "device.pem", "",
         [](TTlsSettings& S, const TTestPki&) { S.CaFile.clear(); }, false, TTlsFailure::NoTrust,
         "pin this device with MODBUS_TLS_PIN="},
        {"no client certificate", "device.pem", "",
         [](TTlsSettings& S, const TTestPki&) { S.CertFile.clear(); }, false,
         TTlsFailure::NoCertificate, "No certificate for the program"},
        {"client certificate of another CA", "device.pem", "",
         [](TTlsSettings& S, const TTestPki& P) {
             S.CertFile = P.File("other-client.pem");
             S.KeyFile = P.File("other-client.key");
         },
         false, TTlsFailure::PeerRefusedCert, "The device refused the program's certificate"},
        {"wrong key", "device.pem", "",
         [](TTlsSettings& S, const TTestPki& P) { S.KeyFile = P.File("stranger.key"); }, false,
         TTlsFailure::KeyMismatch, "does not match the program's certificate"},
        {"key file missing", "device.pem", "",
         [](TTlsSettings& S, const TTestPki& P) { S.KeyFile = P.File("none.key"); }, false,
         TTlsFailure::KeyUnreadable, "cannot be read: No such file or directory"},
    };
}

// The device's identity: the CA vouches for a certificate, whose subjectAltName must
// name the address the user set (127.0.0.1); a pin is an exact identity on its own.
std::vector<TTlsCase> HostCases() {
    auto pinned = [](bool KeepCa) {
        return [KeepCa](TTlsSettings& S, const TTestPki& P) {
            if (!KeepCa)
                S.CaFile.clear();
            S.Pin = P.Pin("othername.pem");
        };
    };
    return {
        {"certificate for another host", "othername.pem", "", Good, false,
         TTlsFailure::HostMismatch,
         "The device's certificate is for meter-7.plant.example, 192.0.2.7, not for 127.0.0.1 "
         "(subject CN=mbsim device,O=webhmi test); if this is the right device, pin it with "
         "MODBUS_TLS_PIN="},
        {"a name in the certificate, not the address", "dnsonly.pem", "", Good, false,
         TTlsFailure::HostMismatch, "is for localhost, not for 127.0.0.1"},
        {"no subjectAltName", "nonames.pem", "", Good, false, TTlsFailure::HostMismatch,
         "names no host or address (it has no subjectAltName), so it cannot be checked as "
         "127.0.0.1"},
        {"another host, pinned", "othername.pem", "", pinned(false), true, TTlsFailure::None, ""},
        {"another host, pinned beside the CA", "othername.pem", "", pinned(true), true,
         TTlsFailure::None, ""},
    };
}

class TlsLinkTest : public ::testing::Test {
protected:
    void TearDown() override {
        Port.reset();
        MainThreadQueue().ProcessMessages();
    }

    // Opens a TLS port to PeerPort with Settings and waits until it is connected or a
    // handshake failed.
    void Connect(int PeerPort, const TTlsSettings& Settings) {
        Port = std::make_unique<TNetworkPort>(nullptr);
        Port->SetHostName("127.0.0.1");
        Port->SetPortNumber(PeerPort);
        Port->SetTimeout(1000);
        Port->SetReconnectInterval(200); // until the device listens
        Port->SetTls(true, Settings);
        Port->SetActive(true);
        ASSERT_TRUE(PumpUntil([&] {
            return Port->ReallyActive() || Port->GetTlsReport().Failure != TTlsFailure::None;
        }));
    }

    // The case's outcome and words; a link that connects reads register 0 as Expected.
    void Check(const TTlsCase& Case, uint16_t Expected) {
        const TTlsReport report = Port->GetTlsReport();
        if (!Case.Connects) {
            EXPECT_FALSE(Port->ReallyActive());
            EXPECT_EQ(report.Failure, Case.Failure) << report.Text;
            EXPECT_NE(report.Text.find(Case.Words), std::string::npos) << report.Text;
            return;
        }
        ASSERT_TRUE(Port->ReallyActive()) << report.Text;
        EXPECT_EQ(report.Failure, TTlsFailure::None);
        EXPECT_EQ(report.Role, "operator");
        EXPECT_TRUE(report.Protocol == "TLSv1.3" || report.Protocol == "TLSv1.2")
            << report.Protocol;
        EXPECT_EQ(report.PeerSubject.find("CN=mbsim device"), 0u) << report.PeerSubject;
        TIOPacket pkt;
        ASSERT_NE(Port->IOCommandSync(iocWriteRead, uint32_t(SReadRequest.size()), SReadRequest,
                                      kAnswerSize, 1, 0, &pkt),
                  0u);
        ASSERT_EQ(pkt.ReadIOResult, iorOK);
        // The answer is the Modbus/TCP frame itself: the MBAP header echoes the request's.
        const TBytes expected = {0x00,
                                 0x07,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x05,
                                 0x01,
                                 0x03,
                                 0x02,
                                 uint8_t(Expected >> 8),
                                 uint8_t(Expected & 0xFF)};
        EXPECT_EQ(pkt.BufferToRead, expected);
    }

    TTestPki Pki;
    std::unique_ptr<TNetworkPort> Port;
};

std::vector<std::string> MbsimArgs(const TTestPki& Pki, const std::string& DeviceCert,
                                   const std::string& Fault = "") {
    std::vector<std::string> args = {"--tcp",
                                     "127.0.0.1:0",
                                     "--hr",
                                     "0=4660",
                                     "--tls",
                                     "--tls-cert",
                                     Pki.File(DeviceCert),
                                     "--tls-key",
                                     Pki.File("device.key"),
                                     "--tls-ca",
                                     Pki.File("ca.pem")};
    if (!Fault.empty()) {
        args.insert(args.end(), {"--tls-fault", Fault, "--tls-ca-key", Pki.File("ca.key")});
    }
    return args;
}

} // namespace

TEST_F(TlsLinkTest, MbsimCasesGiveTheirOutcomeAndWords) {
    std::vector<TTlsCase> cases = CommonCases();
    cases.push_back({"expired", "device.pem", "expired", Good, false, TTlsFailure::Expired,
                     "The device's certificate expired on"});
    cases.push_back({"unknown CA", "device.pem", "wrong-ca", Good, false, TTlsFailure::UnknownCa,
                     "was not issued by a CA in"});
    for (const TTlsCase& c : HostCases())
        cases.push_back(c);
    for (const TTlsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMbsimProcess sim;
        ASSERT_EQ(sim.Start(MBSIM_PATH, MbsimArgs(Pki, c.DeviceCert, c.Fault)), "");
        EXPECT_NE(sim.GetStartupLine().find(" with TLS"), std::string::npos);
        TTlsSettings settings = ProgramSettings(Pki);
        c.Adjust(settings, Pki);
        Connect(sim.GetPort(), settings);
        Check(c, 4660);
        Port.reset();
        MainThreadQueue().ProcessMessages();
    }
}

TEST_F(TlsLinkTest, PymodbusCasesGiveTheirOutcomeAndWords) {
    if (std::system("/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-pymodbus is not installed";
    std::vector<TTlsCase> cases = CommonCases();
    cases.push_back({"expired", "expired.pem", "", Good, false, TTlsFailure::Expired,
                     "The device's certificate expired on"});
    cases.push_back({"unknown CA", "other-device.pem", "", Good, false, TTlsFailure::UnknownCa,
                     "was not issued by a CA in"});
    cases.push_back({"TLS 1.1 only", "device.pem", "tls1.1", Good, false,
                     TTlsFailure::NoCommonVersion, "have no TLS version in common"});
    TTempDir logs;
    for (const TTlsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int port = FreeLoopbackPort();
        TChildProcess peer;
        ASSERT_EQ(
            peer.Start({"/usr/bin/python3",
                        std::string(WEBHMI_SOURCE_DIR) + "/tests/support/pymodbus_tls_peer.py",
                        std::to_string(port), Pki.File(c.DeviceCert), Pki.File("device.key"),
                        Pki.File("ca.pem"), *c.Fault ? c.Fault : "modern"},
                       {}, logs.File("pymodbus.log")),
            "");
        TTlsSettings settings = ProgramSettings(Pki);
        c.Adjust(settings, Pki);
        Connect(port, settings);
        Check(c, 100);
        Port.reset();
        MainThreadQueue().ProcessMessages();
        peer.Stop();
    }
}

// A TLS port never talks plain Modbus/TCP: against a plain device it stays unconnected.
TEST_F(TlsLinkTest, PlainDeviceIsNeverTalkedToInTheClear) {
    TMbsimProcess sim;
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "0=1"}), "");
    Connect(sim.GetPort(), ProgramSettings(Pki));
    EXPECT_FALSE(Port->ReallyActive());
    EXPECT_FALSE(Port->GetTlsReport().Text.empty());
}

// A key file others can read still works, with a warning; the role of the certificate
// is read from its extension.
TEST_F(TlsLinkTest, KeyReadableByOthersIsWarnedOf) {
    TMbsimProcess sim;
    ASSERT_EQ(sim.Start(MBSIM_PATH, MbsimArgs(Pki, "device.pem")), "");
    TTlsSettings settings = ProgramSettings(Pki);
    ASSERT_EQ(chmod(settings.KeyFile.c_str(), 0644), 0);
    Connect(sim.GetPort(), settings);
    ASSERT_TRUE(Port->ReallyActive());
    const TTlsReport report = Port->GetTlsReport();
    EXPECT_NE(report.KeyWarning.find("can be read by other users"), std::string::npos);
    EXPECT_NE(report.KeyWarning.find(settings.KeyFile), std::string::npos);
}

// A host name the user sets is looked for among the certificate's DNS names (the port
// itself takes addresses; the link takes either), without regard to case and never in
// the certificate's subject.
TEST_F(TlsLinkTest, AHostNameIsCheckedAgainstTheCertificatesNames) {
    struct TNameCase {
        const char* Host;
        const char* DeviceCert;
        bool Connects;
    };
    const TNameCase cases[] = {
        {"localhost", "device.pem", true},
        {"LocalHost", "device.pem", true},
        {"meter-7.plant.example", "device.pem", false},
        {"meter-7.plant.example", "othername.pem", true},
        {"plant.example", "othername.pem", false},
        {"mbsim device", "nonames.pem", false},
    };
    for (const TNameCase& c : cases) {
        SCOPED_TRACE(std::string(c.Host) + " with " + c.DeviceCert);
        TMbsimProcess sim;
        ASSERT_EQ(sim.Start(MBSIM_PATH, MbsimArgs(Pki, c.DeviceCert)), "");
        const TSocket s = PeerTCPSocket(true);
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_GE(PeerConnect(s, uint16_t(sim.GetPort())), 0);
        ASSERT_TRUE(PeerWait(s, true, 2000));
        TTlsReport report;
        std::unique_ptr<TTlsLink> link =
            TTlsLink::Open(s, ProgramSettings(Pki), c.Host, 3000, nullptr, report);
        EXPECT_EQ(link != nullptr, c.Connects) << report.Text;
        if (!c.Connects) {
            EXPECT_EQ(report.Failure, TTlsFailure::HostMismatch) << report.Text;
            EXPECT_NE(report.Text.find(c.Host), std::string::npos) << report.Text;
        }
        link.reset();
        PeerClose(s);
    }
}
