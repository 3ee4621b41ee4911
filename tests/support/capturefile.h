// Reads a capture file (docs/capture-format.md) the way a test looks at it: one map
// per line from each field's name to its value as written, strings without their
// quotes (the capture's strings hold no escapes but those of unusual port names).
#pragma once

#include <map>
#include <string>
#include <vector>

using TCaptureFields = std::map<std::string, std::string>;

// The lines of the file; an empty list when it cannot be read. A line that is not a
// flat JSON object gives a map with the single field "error".
std::vector<TCaptureFields> ReadCaptureFile(const std::string& FileName);
// The fields of one line.
TCaptureFields ParseCaptureFields(const std::string& Line);
// One field of every line, in order.
std::vector<std::string> CaptureColumn(const std::vector<TCaptureFields>& Lines,
                                       const std::string& Field);
