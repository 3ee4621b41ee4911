#include "linkview.h"

#include "hsstrings.h"
#include "hsutils.h"
#include "modbusdriver.h"

namespace {

unsigned long long Count(uint64_t Value) {
    return static_cast<unsigned long long>(Value);
}

std::string Number(double Value) {
    return FormatText("%.3f", Value);
}

// "name":value pairs of counts, in the order given.
std::string Counts(std::initializer_list<std::pair<const char*, uint64_t>> Pairs) {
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
    std::string text = '{' + Counts({{"station", F.Station},
                                     {"requests", F.Requests},
                                     {"good", F.Good},
                                     {"timeouts", F.Timeouts}});
    text += ",\"exceptions\":" + ExceptionsJson(F) + ',';
    text +=
        Counts({{"foreign", F.Foreign}, {"late", F.Late}, {"broken", F.Broken}, {"lost", F.Lost}});
    text += ",\"latency_ms\":{\"samples\":" + std::to_string(F.LatencySamples);
    text += ",\"median\":" + Number(F.LatencyMedianMs) + ",\"p99\":" + Number(F.LatencyP99Ms) +
            ",\"max\":" + Number(F.LatencyMaxMs) + '}';
    text += ",\"writes\":{" +
            Counts({{"confirmed", F.WritesConfirmed},
                    {"rejected", F.WritesRejected},
                    {"unknown", F.WritesUnknown},
                    {"not_sent", F.WritesNotSent}}) +
            '}';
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

std::string ExceptionCodesText(const TStationFigures& F) {
    if (F.ExceptionAnswers == 0)
        return std::string();
    std::string text = SLinkViewCodesOpen;
    bool first = true;
    for (size_t code = 0; code < F.Exceptions.size(); ++code) {
        if (F.Exceptions[code] == 0)
            continue;
        if (!first)
            text += SLinkViewCodesSep;
        first = false;
        text += FormatText(SLinkViewCodeFmt, static_cast<int>(code), Count(F.Exceptions[code]));
    }
    return text + SLinkViewCodesClose;
}

} // namespace

TLinkReport MakeLinkReport(TModBusDriver* Driver, const std::string& Capture) {
    TLinkReport report;
    report.Capture = Capture;
    if (Driver == nullptr)
        return report;
    report.Port = Driver->GetLinkName();
    report.TimeLimitMs = Driver->AnswerTimeLimitMs();
    report.Stations = Driver->GetLinkStats().Snapshot();
    for (const TStationFigures& figures : report.Stations)
        for (TLinkHint& hint : LinkHints(figures, report.TimeLimitMs, Driver->SerialLink()))
            report.Hints.push_back(std::move(hint));
    return report;
}

std::string LinkViewText(const TLinkReport& Report) {
    std::string text = Report.Port.empty() ? std::string(SLinkViewNoDevice)
                                           : FormatText(SLinkViewHeaderFmt, Report.Port.c_str(),
                                                        Report.TimeLimitMs);
    text += SLinkViewCapture;
    text += Report.Capture.empty() ? SLinkViewCaptureOff : Report.Capture;
    if (Report.Port.empty())
        return text;
    if (Report.Stations.empty())
        text += std::string("\n") + SLinkViewNoExchanges;
    for (const TStationFigures& f : Report.Stations) {
        text += '\n';
        text +=
            FormatText(SLinkViewStationFmt, f.Station, Count(f.Requests), Count(f.Good),
                       Count(f.Timeouts), Count(f.ExceptionAnswers), ExceptionCodesText(f).c_str(),
                       Count(f.Foreign), Count(f.Late), Count(f.Broken), Count(f.Lost));
        text += '\n';
        text += f.LatencySamples == 0
                    ? std::string(SLinkViewNoLatency)
                    : FormatText(SLinkViewLatencyFmt, f.LatencySamples, f.LatencyMedianMs,
                                 f.LatencyP99Ms, f.LatencyMaxMs);
        text += '\n';
        text += FormatText(SLinkViewWritesFmt, Count(f.WritesConfirmed), Count(f.WritesRejected),
                           Count(f.WritesUnknown), Count(f.WritesNotSent));
    }
    for (const TLinkHint& hint : Report.Hints)
        text += std::string("\n") + SLinkViewHint + hint.Text;
    return text;
}

std::string LinkStatsJson(const TLinkReport& Report) {
    std::string text = "{\"port\":" + QuoteScriptString(Report.Port) +
                       ",\"time_limit_ms\":" + std::to_string(Report.TimeLimitMs) +
                       ",\"capture\":" + QuoteScriptString(Report.Capture) + ",\"stations\":[";
    for (size_t i = 0; i < Report.Stations.size(); ++i) {
        if (i > 0)
            text += ',';
        text += StationJson(Report.Stations[i], Report.Hints);
    }
    return text + "]}";
}
