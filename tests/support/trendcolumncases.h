// The edges of the trend's columns as bytes (EncodeTrendColumns of trendstore.h): a
// table of windows the unit test encodes and reads back byte by byte, and the trend
// page's decoder (trend.js) decodes in the running program. Each holds what it must
// decode to: the header's exact text, and the frame itself.
#pragma once

#include "trendstore.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

struct TTrendColumnsCase {
    const char* Name;
    TTrendFrame Frame;
    int64_t EndMs;
    const char* Header; // the JSON at the head of the bytes
};

inline TTrendColumns TrendColumnsOf(const char* Entry, std::vector<double> Min,
                                    std::vector<double> Max, std::vector<uint16_t> State) {
    return TTrendColumns{Entry, std::move(Min), std::move(Max), std::move(State)};
}

inline std::vector<TTrendColumnsCase> TrendColumnsCases() {
    const double gap = kNoTrendValue;
    const std::vector<std::string> states = {"", "ok", "timeout", "exception 2"};
    return {
        {"an empty window: no entries", TTrendFrame{0, 3000, 3, states, {}}, 1500,
         "{\"from\":0,\"to\":3000,\"width\":3,\"end\":1500,\"states\":[\"\",\"ok\",\"timeout\","
         "\"exception 2\"],\"entries\":[]}"},
        {"one entry, one column",
         TTrendFrame{
             1714651200000, 1714651201000, 1, {"", "ok"}, {TrendColumnsOf("10", {5}, {5}, {1})}},
         1714651200500,
         "{\"from\":1714651200000,\"to\":1714651201000,\"width\":1,\"end\":1714651200500,"
         "\"states\":[\"\",\"ok\"],\"entries\":[\"10\"]}"},
        {"gaps: before the first sample, not ok, after the end",
         TTrendFrame{
             0,
             5000,
             5,
             states,
             {TrendColumnsOf("10", {gap, 1, gap, 2, gap}, {gap, 3, gap, 2, gap}, {0, 1, 2, 3, 0})}},
         4000,
         "{\"from\":0,\"to\":5000,\"width\":5,\"end\":4000,\"states\":[\"\",\"ok\",\"timeout\","
         "\"exception 2\"],\"entries\":[\"10\"]}"},
        {"numbers at their edges; a column of 1/3 ms",
         TTrendFrame{
             -1,
             0,
             3,
             {"", "ok"},
             {TrendColumnsOf("hr10:f64", {-0.0, -1.7976931348623157e308, 4.9e-324},
                             {9007199254740993.0, 1.7976931348623157e308, 0.1}, {1, 1, 1})}},
         -1,
         "{\"from\":-1,\"to\":0,\"width\":3,\"end\":-1,\"states\":[\"\",\"ok\"],\"entries\":"
         "[\"hr10:f64\"]}"},
        {"names that need quoting; an entry never ok",
         TTrendFrame{0,
                     2,
                     2,
                     {"", "ok", "no \"link\"\n"},
                     {TrendColumnsOf("a\"b\\c", {1, 2}, {1, 2}, {1, 1}),
                      TrendColumnsOf("Druck \xC2\xB0"
                                     "C",
                                     {gap, gap}, {gap, gap}, {2, 2})}},
         2,
         "{\"from\":0,\"to\":2,\"width\":2,\"end\":2,\"states\":[\"\",\"ok\",\"no "
         "\\\"link\\\"\\n\"],"
         "\"entries\":[\"a\\\"b\\\\c\",\"Druck \xC2\xB0"
         "C\"]}"},
    };
}
