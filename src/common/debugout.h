// Diagnostic output: one line per message on standard error.
#pragma once

#include <string>

void DebugOutput(const std::string& Line);
