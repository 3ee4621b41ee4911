/*
 * Turns each non-empty line of a capture file into a map from field name to the value's text.
 * ReadCaptureFile reads the lines and hands each one to ParseCaptureFields. CaptureColumn then
 * pulls one field out of every parsed line.
 */
#include "capturefile.h"

#include <fstream>

TCaptureFields ParseCaptureFields(const std::string& Line) {
    TCaptureFields fields;
    size_t at = Line.find('{');
    // Text before the first '{' is skipped. The line must end in '}', or the whole line comes back
    // under "error".
    if (at == std::string::npos || Line.empty() || Line.back() != '}')
        return {{"error", Line}};
    ++at;
    while (at < Line.size() && Line[at] == '"') {
        const size_t keyEnd = Line.find('"', at + 1);
        // A key must be followed directly by ':', with no blank between them.
        if (keyEnd == std::string::npos || keyEnd + 1 >= Line.size() || Line[keyEnd + 1] != ':')
            return {{"error", Line}};
        const std::string key = Line.substr(at + 1, keyEnd - at - 1);
        size_t value = keyEnd + 2;
        std::string text;
        if (value < Line.size() && Line[value] == '"') {
            size_t end = value + 1;
            while (end < Line.size() && Line[end] != '"') {
                // A backslash is dropped and the character after it is kept as it is.
                if (Line[end] == '\\' && end + 1 < Line.size())
                    ++end;
                text += Line[end++];
            }
            value = end + 1;
        } else {
            // An unquoted value is kept as written up to the next ',' or '}', so "n":12 gives
            // "12".
            const size_t end = Line.find_first_of(",}", value);
            text = Line.substr(value, end - value);
            value = end;
        }
        // A repeated key keeps its last value.
        fields[key] = text;
        at = value < Line.size() && Line[value] == ',' ? value + 1 : value;
    }
    return fields;
}

std::vector<TCaptureFields> ReadCaptureFile(const std::string& FileName) {
    std::vector<TCaptureFields> lines;
    std::ifstream in(FileName);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(ParseCaptureFields(line));
    return lines;
}

std::vector<std::string> CaptureColumn(const std::vector<TCaptureFields>& Lines,
                                       const std::string& Field) {
    std::vector<std::string> column;
    for (const TCaptureFields& line : Lines) {
        const auto it = line.find(Field);
        // A line without the field gives an empty text, so the column stays as long as the list of
        // lines.
        column.push_back(it == line.end() ? std::string() : it->second);
    }
    return column;
}
