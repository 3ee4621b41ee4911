// Settings of the network port. Nothing here connects anywhere: a port is opened only
// with an empty host, which fails before any socket is made.
#include "exception.h"
#include "networkport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string AddressMessage(const std::string& text) {
    return "The address \"" + text + "\" is not a valid IPv4 or IPv6 address or host name";
}

// Runs Set and returns the text of the Exception it raised ("" when none).
template <class F> std::string RaisedText(F Set) {
    try {
        Set();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

class TCPUDPPortSettings : public ::testing::Test {
protected:
    std::unique_ptr<TNetworkPort> Port = std::make_unique<TNetworkPort>(nullptr);
};

} // namespace

TEST_F(TCPUDPPortSettings, Defaults) {
    EXPECT_EQ(Port->GetHost(), "");
    EXPECT_EQ(Port->GetPort(), 102);
    EXPECT_EQ(Port->GetTimeout(), 1000);
    EXPECT_EQ(Port->GetPortType(), ptTCP);
    EXPECT_FALSE(Port->GetExclusiveDevice());
    EXPECT_TRUE(Port->GetEnableAutoReconect());
    EXPECT_EQ(Port->GetReconnectInterval(), 5000);
    EXPECT_EQ(Port->GetReadRetries(), 3u);
    EXPECT_EQ(Port->GetWriteRetries(), 3u);
    EXPECT_FALSE(Port->GetActive());
    EXPECT_FALSE(Port->ReallyActive());
}

TEST_F(TCPUDPPortSettings, HostAcceptsIPv4AndIPv6AddressesAndHostNames) {
    const char* accepted[] = {
        "192.168.1.10",    "127.0.0.1",       "1.0.0.1",   "10.0.0.1",
        "254.255.0.254",   "8.8.8.8",         "::1",       "fe80::1",
        "2001:db8::12:34", "::ffff:10.0.0.1", "localhost", "device.example.com",
        "plc-7",           "a.b.c.d"};
    for (const char* host : accepted) {
        EXPECT_EQ(RaisedText([&] { Port->SetHostName(host); }), "") << host;
        EXPECT_EQ(Port->GetHost(), host);
    }
}

TEST_F(TCPUDPPortSettings, HostRefusesOtherTextsWithTheAddressMessageAndKeepsTheOldValue) {
    Port->SetHostName("192.168.1.10");
    const char* refused[] = {
        "192.168.1",  // three parts
        "1.2.3.4.5",  // five parts
        "0.1.2.3",    // first part 0
        "255.1.2.3",  // first part 255
        "10.0.0.255", // last part 255
        "10.0.0.0",   // last part 0
        "0.0.0.0",    // all zero
        "255.255.255.255",
        "256.1.1.1", // part above 255
        "1.2.3.1000",
        "1.2.x.4",  // a name ending in digits: an address mistyped
        "-1.2.3.4", // negative part
        "1..3.4",   // empty part
        "1.2.3.",
        "1.2.3.4:502",       // a port number is a setting of its own
        "[::1]",             // no brackets
        "::1::2",            // two runs of zeros
        "12345::1",          // a group above four digits
        "-plc.example.com",  // a label starting with a hyphen
        "plc-.example.com",  // or ending with one
        "plc_7.example.com", // an underscore
        "plc 7",             // a blank inside
        "device..example.com",
    };
    for (const char* host : refused) {
        EXPECT_EQ(RaisedText([&] { Port->SetHostName(host); }), AddressMessage(host)) << host;
        EXPECT_EQ(Port->GetHost(), "192.168.1.10") << host;
    }
}

TEST_F(TCPUDPPortSettings, HostClearedByBlankTextAndUnchangedBySameAddressWithSpaces) {
    Port->SetHostName("10.1.2.3");
    EXPECT_EQ(RaisedText([&] { Port->SetHostName("  10.1.2.3 "); }), "");
    EXPECT_EQ(Port->GetHost(), "10.1.2.3");
    Port->SetHostName("   ");
    EXPECT_EQ(Port->GetHost(), "");
    Port->SetHostName("10.1.2.3");
    Port->SetHostName("");
    EXPECT_EQ(Port->GetHost(), "");
}

TEST_F(TCPUDPPortSettings, PortAcceptsOneTo65535AndKeepsTheOldValueOtherwise) {
    for (int32_t pn : {1, 65535, 502}) {
        EXPECT_EQ(RaisedText([&] { Port->SetPortNumber(pn); }), "") << pn;
        EXPECT_EQ(Port->GetPort(), pn);
    }
    for (int32_t pn : {0, 65536, -1, -65535, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(RaisedText([&] { Port->SetPortNumber(pn); }),
                  "The port value must be between 1 and 65535!")
            << pn;
        EXPECT_EQ(Port->GetPort(), 502) << pn;
    }
}

TEST_F(TCPUDPPortSettings, ConnectionSettingsAreRefusedWhileActive) {
    Port->SetPortNumber(502);
    Port->SetTimeout(250);
    Port->SetActive(true); // empty host: the connect thread fails without a socket
    ASSERT_TRUE(Port->GetActive());
    const std::string active = SCommPortActiveChange;
    EXPECT_EQ(RaisedText([&] { Port->SetHostName("10.0.0.1"); }), active);
    EXPECT_EQ(RaisedText([&] { Port->SetPortNumber(503); }), active);
    EXPECT_EQ(RaisedText([&] { Port->SetTimeout(10); }), active);
    EXPECT_EQ(RaisedText([&] { Port->SetPortType(ptUDP); }), active);
    EXPECT_EQ(Port->GetHost(), "");
    EXPECT_EQ(Port->GetPort(), 502);
    EXPECT_EQ(Port->GetTimeout(), 250);
    EXPECT_EQ(Port->GetPortType(), ptTCP);
    // Reconnection settings may change at any time.
    Port->SetEnableAutoReconnect(false);
    Port->SetReconnectInterval(1234);
    EXPECT_FALSE(Port->GetEnableAutoReconect());
    EXPECT_EQ(Port->GetReconnectInterval(), 1234);

    Port->SetActive(false);
    Port->SetPortType(ptUDP);
    Port->SetTimeout(-1); // stored unchecked
    EXPECT_EQ(Port->GetPortType(), ptUDP);
    EXPECT_EQ(Port->GetTimeout(), -1);
}

TEST_F(TCPUDPPortSettings, ExclusiveDeviceReadWhileLoadingAppliesAfterLoading) {
    Port->BeginLoading();
    Port->SetExclusive(true);
    EXPECT_FALSE(Port->GetExclusiveDevice());
    Port->EndLoading();
    EXPECT_TRUE(Port->GetExclusiveDevice());
    Port->SetExclusive(false);
    EXPECT_FALSE(Port->GetExclusiveDevice());
}
