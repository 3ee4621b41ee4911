/*
 * Builds the link doctor's report from a driver's link figures and renders it two ways: the Link
 * view's plain text and the LINK_STATS JSON. MakeLinkReport fills a TLinkReport from the driver,
 * and its hints of slow or late answers get a suggested MODBUS_TIMEOUT appended. AddTlsToReport,
 * run on that report afterwards, adds the handshake details and role hints for a TLS link.
 * LinkViewText and LinkStatsJson only read the finished report and share no state.
 */
#include "linkview.h"

#include "modbusdriver.h"
#include "textutils.h"

#include <cmath>

namespace {

// The Link view: a header line, then per station its counts, its latency and its
// writes, then one line per hint.
// The header: the link's name and its time limit, or no device; then the capture file
// or SLinkViewCaptureOff.
constexpr const char* SLinkViewHeaderFmt = "%s, the port waits %u ms for an answer; capture: %s";
constexpr const char* SLinkViewNoDeviceFmt = "No Modbus device chosen yet; capture: %s";
constexpr const char* SLinkViewCaptureOff = "off";
constexpr const char* SLinkViewNoExchanges = "No exchanges since the figures were reset.";
// A station's counts; the %s after the exceptions is SLinkViewCodesFmt, or nothing
// when there were none.
constexpr const char* SLinkViewStationFmt =
    "Station %d: %llu requests: %llu good, %llu time-outs, %llu exceptions%s, %llu foreign, "
    "%llu late, %llu broken, %llu lost";
// The exception answers by code: SLinkViewCodeFmt for each code, joined by
// SLinkViewCodesSep.
constexpr const char* SLinkViewCodesFmt = " (%s)";
constexpr const char* SLinkViewCodeFmt = "code %d: %llu";
constexpr const char* SLinkViewCodesSep = ", ";
constexpr const char* SLinkViewLatencyFmt =
    "  latency of the last %u answers: median %.1f ms, 99th percentile %.1f ms, maximum %.1f ms";
constexpr const char* SLinkViewNoLatency = "  latency: no answers in the window";
constexpr const char* SLinkViewWritesFmt =
    "  writes: %llu confirmed, %llu rejected, %llu unknown (no usable answer), %llu not sent";
constexpr const char* SLinkViewHintFmt = "Hint: %s";
// A TLS link: its protocol and the program's role, the device's certificate, why the
// last handshake failed, the key file's warning.
constexpr const char* SLinkViewTlsFmt = "TLS: %s, the program's role: %s";
constexpr const char* SLinkViewTlsNoRole = "none in its certificate";
constexpr const char* SLinkViewTlsNotConnected = "not connected";
constexpr const char* SLinkViewTlsDeviceFmt = "  device certificate: SHA-256 %s, subject %s";
constexpr const char* SLinkViewTlsFailureFmt = "  refused: %s";
constexpr const char* SLinkViewTlsWarningFmt = "  warning: %s";
// The setting a slow or late hint names: the longest answer, then the value.
constexpr const char* SHintSlowSettingFmt = " Answers take up to %.0f ms; set MODBUS_TIMEOUT=%d.";
constexpr const char* SHintLateSettingFmt =
    " Answers come after the port's limit of %u ms; set MODBUS_TIMEOUT=%d.";
constexpr const char* SHintRoleRefusedFmt =
    "%llu writes refused with exception 1 (illegal function) over TLS: the role in the "
    "program's certificate (%s) may not allow writing there";

// The Link view's lines of a TLS link.
std::string TlsViewText(const TTlsReport& T) {
    // An empty protocol is shown as not connected and an empty role as none in its certificate.
    // Each further line (device certificate, failure, key warning) is added only when its text is
    // not empty.
    std::string text = FormatText(
        SLinkViewTlsFmt, T.Protocol.empty() ? SLinkViewTlsNotConnected : T.Protocol.c_str(),
        T.Role.empty() ? SLinkViewTlsNoRole : T.Role.c_str());
    if (!T.PeerFingerprint.empty())
        text += '\n' +
                FormatText(SLinkViewTlsDeviceFmt, T.PeerFingerprint.c_str(), T.PeerSubject.c_str());
    if (!T.Text.empty())
        text += '\n' + FormatText(SLinkViewTlsFailureFmt, T.Text.c_str());
    if (!T.KeyWarning.empty())
        text += '\n' + FormatText(SLinkViewTlsWarningFmt, T.KeyWarning.c_str());
    return text;
}

// All six fields are always written, empty ones as empty strings, so the "tls" object always has
// the same keys.
std::string TlsJson(const TTlsReport& T) {
    return "{\"protocol\":" + QuoteScriptString(T.Protocol) +
           ",\"role\":" + QuoteScriptString(T.Role) +
           ",\"device_sha256\":" + QuoteScriptString(T.PeerFingerprint) +
           ",\"device_subject\":" + QuoteScriptString(T.PeerSubject) +
           ",\"failure\":" + QuoteScriptString(T.Text) +
           ",\"warning\":" + QuoteScriptString(T.KeyWarning) + '}';
}

// Matches the %llu conversions in the formats, since uint64_t need not be unsigned long long on
// every platform.
unsigned long long Count(uint64_t Value) {
    return static_cast<unsigned long long>(Value);
}

// Always three decimals in fixed notation, so a latency of 1.2 ms is written as 1.200.
std::string Number(double Value) {
    return FormatText("%.3f", Value);
}

// "name":value pairs of counts, in the order given.
std::string Counts(std::initializer_list<std::pair<const char*, uint64_t>> Pairs) {
    // No enclosing braces; the callers add them. For example, {{"late",0},{"lost",2}} gives the
    // quoted names joined to their counts as "late":0,"lost":2.
    std::string text;
    for (const auto& [name, value] : Pairs) {
        if (!text.empty())
            text += ',';
        text += QuoteScriptString(name) + ':' + std::to_string(value);
    }
    return text;
}

// The exception answers by code, in code order: {"2":4,"6":1}.
std::string ExceptionsJson(const TStationFigures& F) {
    std::string text;
    // The index into Exceptions is the exception code itself. Codes never answered are left out,
    // and a station with none gives {}.
    for (size_t code = 0; code < F.Exceptions.size(); ++code) {
        if (F.Exceptions[code] == 0)
            continue;
        if (!text.empty())
            text += ',';
        text += QuoteScriptString(std::to_string(code)) + ':' + std::to_string(F.Exceptions[code]);
    }
    return '{' + text + '}';
}

std::string StationJson(const TStationFigures& F, const std::vector<TLinkHint>& Hints) {
    // The key order is fixed: the four counts, the exceptions object, then the next four counts.
    // The comma after the exceptions object joins it to the second Counts list.
    std::string text = '{' + Counts({{"station", F.Station},
                                     {"requests", F.Requests},
                                     {"good", F.Good},
                                     {"timeouts", F.Timeouts}});
    text += ",\"exceptions\":" + ExceptionsJson(F) + ',';
    text +=
        Counts({{"foreign", F.Foreign}, {"late", F.Late}, {"broken", F.Broken}, {"lost", F.Lost}});
    // The median, p99 and max are written with three decimals even when samples is 0.
    text += ",\"latency_ms\":{\"samples\":" + std::to_string(F.LatencySamples);
    text += ",\"median\":" + Number(F.LatencyMedianMs) + ",\"p99\":" + Number(F.LatencyP99Ms) +
            ",\"max\":" + Number(F.LatencyMaxMs) + '}';
    text += ",\"writes\":{" +
            Counts({{"confirmed", F.WritesConfirmed},
                    {"rejected", F.WritesRejected},
                    {"unknown", F.WritesUnknown},
                    {"not_sent", F.WritesNotSent}}) +
            '}';
    // Hints holds every station's hints, so only those of this station are kept. Each hint thus
    // appears only inside its own station's object.
    std::string hints;
    for (const TLinkHint& hint : Hints) {
        if (hint.Station != F.Station)
            continue;
        if (!hints.empty())
            hints += ',';
        hints += QuoteScriptString(hint.Text);
    }
    return text + ",\"hints\":[" + hints + "]}";
}

// Empty when there were no exception answers, so the station line's %s adds nothing. Otherwise it
// gives, for example, " (code 2: 4, code 6: 1)".
std::string ExceptionCodesText(const TStationFigures& F) {
    if (F.ExceptionAnswers == 0)
        return std::string();
    std::string codes;
    for (size_t code = 0; code < F.Exceptions.size(); ++code) {
        if (F.Exceptions[code] == 0)
            continue;
        if (!codes.empty())
            codes += SLinkViewCodesSep;
        codes += FormatText(SLinkViewCodeFmt, static_cast<int>(code), Count(F.Exceptions[code]));
    }
    return FormatText(SLinkViewCodesFmt, codes.c_str());
}

// A slow or late hint ends with the MODBUS_TIMEOUT that gives the answers time.
void AddTimeoutSetting(TLinkHint& Hint, const TStationFigures& F, uint32_t TimeLimitMs,
                       TModBusDriver& Driver) {
    // Asks the driver what answer time limit the port would have at a given MODBUS_TIMEOUT, so the
    // suggestion follows that driver's own rule.
    auto limitAt = [&](int32_t TimeoutMs) { return Driver.AnswerTimeLimitAtMs(TimeoutMs); };
    if (Hint.Kind == hkSlowAnswers) {
        // The need is a quarter above the longest answer seen. A maximum of 803.2 ms gives
        // ceil(1004.0) = 1004 ms, while the hint text shows ceil(803.2) = 804 ms. The suggestion
        // is the first multiple of 100 ms whose limit reaches 1004 ms.
        const auto need = static_cast<uint32_t>(std::ceil(F.LatencyMaxMs * 1.25));
        Hint.Text += FormatText(SHintSlowSettingFmt, std::ceil(F.LatencyMaxMs),
                                SuggestedTimeoutMs(need, limitAt));
    } else if (Hint.Kind == hkLateAnswers && TimeLimitMs > 0) {
        Hint.Text += FormatText(SHintLateSettingFmt, TimeLimitMs,
                                SuggestedTimeoutMs(TimeLimitMs * 2, limitAt));
    }
}

} // namespace

// The capture name is set before the null check, so a report without a device still says whether a
// capture is running.
TLinkReport MakeLinkReport(TModBusDriver* Driver, const std::string& Capture) {
    TLinkReport report;
    report.Capture = Capture;
    if (Driver == nullptr)
        return report;
    report.Port = Driver->GetLinkName();
    report.TimeLimitMs = Driver->AnswerTimeLimitMs();
    report.Stations = Driver->GetLinkStats().Snapshot();
    // Hints are gathered per station in snapshot order, each completed with its timeout setting
    // before it is stored.
    for (const TStationFigures& figures : report.Stations)
        for (TLinkHint& hint : LinkHints(figures, report.TimeLimitMs, Driver->SerialLink())) {
            AddTimeoutSetting(hint, figures, report.TimeLimitMs, *Driver);
            report.Hints.push_back(std::move(hint));
        }
    return report;
}

// Reads Report.Stations, so it must follow MakeLinkReport. Its role hints are appended after all
// the hints that call made.
void AddTlsToReport(TLinkReport& Report, const TTlsReport& Tls) {
    Report.Tls = true;
    Report.TlsReport = Tls;
    // A station gets the hint only when a write was refused with exception 1 (illegal function).
    // The count goes into the text, and an empty role reads as none in its certificate.
    const std::string role = Tls.Role.empty() ? SLinkViewTlsNoRole : Tls.Role;
    for (const TStationFigures& f : Report.Stations)
        if (f.WritesIllegalFunction > 0)
            Report.Hints.push_back(
                {f.Station, hkRoleRefused,
                 FormatText(SHintRoleRefusedFmt, Count(f.WritesIllegalFunction), role.c_str())});
}

std::string LinkViewText(const TLinkReport& Report) {
    // With no device chosen, only the no-device line with the capture state is returned. Neither
    // stations nor hints are shown.
    const char* capture = Report.Capture.empty() ? SLinkViewCaptureOff : Report.Capture.c_str();
    std::string text = Report.Port.empty() ? FormatText(SLinkViewNoDeviceFmt, capture)
                                           : FormatText(SLinkViewHeaderFmt, Report.Port.c_str(),
                                                        Report.TimeLimitMs, capture);
    if (Report.Port.empty())
        return text;
    if (Report.Tls)
        text += '\n' + TlsViewText(Report.TlsReport);
    // With no stations, this line stands alone and no station blocks follow.
    if (Report.Stations.empty())
        text += std::string("\n") + SLinkViewNoExchanges;
    // Each station gives three lines: its counts, its latency, and its writes.
    for (const TStationFigures& f : Report.Stations) {
        text += '\n';
        text +=
            FormatText(SLinkViewStationFmt, f.Station, Count(f.Requests), Count(f.Good),
                       Count(f.Timeouts), Count(f.ExceptionAnswers), ExceptionCodesText(f).c_str(),
                       Count(f.Foreign), Count(f.Late), Count(f.Broken), Count(f.Lost));
        text += '\n';
        // With no latency samples, a fixed line replaces the figures.
        text += f.LatencySamples == 0
                    ? std::string(SLinkViewNoLatency)
                    : FormatText(SLinkViewLatencyFmt, f.LatencySamples, f.LatencyMedianMs,
                                 f.LatencyP99Ms, f.LatencyMaxMs);
        text += '\n';
        text += FormatText(SLinkViewWritesFmt, Count(f.WritesConfirmed), Count(f.WritesRejected),
                           Count(f.WritesUnknown), Count(f.WritesNotSent));
    }
    // Hints come after every station block, in the report's order.
    for (const TLinkHint& hint : Report.Hints)
        text += '\n' + FormatText(SLinkViewHintFmt, hint.Text.c_str());
    return text;
}

// Port and capture are always present, even when empty. The "tls" object is added only for a TLS
// link. The report's hints are not listed on their own but inside their stations' objects.
std::string LinkStatsJson(const TLinkReport& Report) {
    std::string text = "{\"port\":" + QuoteScriptString(Report.Port) +
                       ",\"time_limit_ms\":" + std::to_string(Report.TimeLimitMs) +
                       ",\"capture\":" + QuoteScriptString(Report.Capture);
    if (Report.Tls)
        text += ",\"tls\":" + TlsJson(Report.TlsReport);
    text += ",\"stations\":[";
    for (size_t i = 0; i < Report.Stations.size(); ++i) {
        if (i > 0)
            text += ',';
        text += StationJson(Report.Stations[i], Report.Hints);
    }
    return text + "]}";
}
