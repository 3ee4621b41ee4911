// The serial line's mode string, read the same way on every platform.
#include "serialline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

// One "key=value" field into Mode; false when the key or the value is not known.
bool ParseField(const std::string& Key, const std::string& Value, TSerialMode& Mode) {
    // Value is never empty here, because ParseSerialMode rejects a field whose text ends at the
    // '='.
    const char v = static_cast<char>(std::toupper(static_cast<unsigned char>(Value[0])));
    if (Key == "baud") {
        const int32_t speed = std::atoi(Value.c_str());
        // The round trip rejects any text atoi would still read, so "019200" (becomes "19200") or
        // "9600x" fails.
        if (Value != std::to_string(speed) || !SerialSpeedOffered(speed))
            return false;
        Mode.Baud = speed;
        return true;
    }
    if (Key == "parity" && Value.size() == 1 && (v == 'N' || v == 'O' || v == 'E')) {
        Mode.Parity = v;
        return true;
    }
    if (Key == "stop" && (Value == "1" || Value == "2")) {
        Mode.StopBits = Value[0] - '0';
        return true;
    }
    if (Key == "data" && Value.size() == 1 && v >= '5' && v <= '8') {
        Mode.DataBits = v - '0';
        return true;
    }
    return false;
}

} // namespace

bool ParseSerialMode(const std::string& Mode, TSerialMode& Out) {
    // The fields are parsed into a copy, so Out changes only when every field is valid; keys the
    // string omits keep Out's values, and a repeated key takes its last value.
    TSerialMode result = Out;
    std::istringstream fields(Mode);
    std::string field;
    while (fields >> field) {
        const size_t eq = field.find('=');
        // A field with no '=' or with nothing after it, such as "baud=", is invalid.
        if (eq == std::string::npos || eq + 1 >= field.size()) {
            errno = EINVAL;
            return false;
        }
        std::string key = field.substr(0, eq);
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!ParseField(key, field.substr(eq + 1), result)) {
            errno = EINVAL;
            return false;
        }
    }
    Out = result;
    return true;
}

bool SerialModeValid(const std::string& Mode) {
    // Validity only: the parsed settings are discarded.
    TSerialMode scratch;
    return ParseSerialMode(Mode, scratch);
}
