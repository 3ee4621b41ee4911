// The link doctor as the user and the page see it: a report of the current Modbus
// link (its name, how long the port waits for an answer, the capture, the figures of
// every station and the hints they give), the developer panel's Link view as text,
// and the answer to read_var("LINK_STATS") as one JSON text (docs/page-api.md).
// Plain functions of the main thread.
#pragma once

#include "modbuslinkstats.h"
#include "tlslink.h"

#include <cstdint>
#include <string>
#include <vector>

class TModBusDriver;

struct TLinkReport {
    // The link's name ("TCP 127.0.0.1:502", "RTU /dev/ttyUSB0"); empty while no
    // device was chosen.
    std::string Port;
    // How long the port waits for the start of an answer (0: not known).
    uint32_t TimeLimitMs = 0;
    // The capture file being written, empty when none.
    std::string Capture;
    std::vector<TStationFigures> Stations;
    // The hints of every station, in station order.
    std::vector<TLinkHint> Hints;
    // Modbus/TCP Security: set when the link is TLS, with what its handshake learned.
    bool Tls = false;
    TTlsReport TlsReport;
};

// Adds what a TLS link tells to Report: its handshake, and the role hint of each
// station whose writes the device refused with exception 1.
void AddTlsToReport(TLinkReport& Report, const TTlsReport& Tls);

// The report of Driver's link (none: an empty report) with the capture file named.
// A hint of slow or late answers ends with the setting that cures it and its value
// (SuggestedTimeoutMs).
TLinkReport MakeLinkReport(TModBusDriver* Driver, const std::string& Capture);

// The MODBUS_TIMEOUT a link needs so that the port waits NeedMs for an answer: the
// smallest multiple of kTimeoutStepMs whose answer time limit (LimitAt: the limit the
// port would give at a timeout) reaches NeedMs, at most kMaxSuggestedTimeoutMs. NeedMs
// is a quarter more than the longest answer seen (slow answers), or twice the current
// limit when answers came after it (late answers, whose time is not known).
inline constexpr int32_t kTimeoutStepMs = 100;
inline constexpr int32_t kMaxSuggestedTimeoutMs = 60000;
template <class F> int32_t SuggestedTimeoutMs(uint32_t NeedMs, F&& LimitAt) {
    for (int32_t t = kTimeoutStepMs; t < kMaxSuggestedTimeoutMs; t += kTimeoutStepMs)
        if (LimitAt(t) >= NeedMs)
            return t;
    return kMaxSuggestedTimeoutMs;
}

// The Link view: a header line, the TLS link's lines when it is one, per station its
// counts, latency and writes, then one line per hint.
std::string LinkViewText(const TLinkReport& Report);

// The LINK_STATS answer, one line of JSON:
// {"port":"TCP 127.0.0.1:502","time_limit_ms":3000,"capture":"","stations":[
//  {"station":1,"requests":10,"good":9,"timeouts":0,"exceptions":{"2":1},"foreign":0,
//   "late":0,"broken":0,"lost":0,"latency_ms":{"samples":10,"median":1.2,"p99":3.4,
//   "max":3.4},"writes":{"confirmed":1,"rejected":1,"unknown":0,"not_sent":0},
//   "hints":[]}]}
// with, for a TLS link, "tls":{"protocol":"TLSv1.3","role":"operator",
// "device_sha256":"...","device_subject":"CN=...","failure":"","warning":""} after
// "capture".
std::string LinkStatsJson(const TLinkReport& Report);
