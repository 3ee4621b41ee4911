// The one exception class of the system: refused configuration and programming
// errors carry a fixed English sentence of the module that raises them.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    explicit Exception(const char* message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};
