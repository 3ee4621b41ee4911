// The program's arguments on Windows, read from the process's wide command line so
// that names outside the system's code page arrive whole. Main thread.
#pragma once

#include <string>
#include <vector>

// The arguments of CommandLine after the program name, split by the system's own
// rules (quotes, backslashes before quotes), as UTF-8 texts.
std::vector<std::string> ArgumentsOfCommandLine(const std::wstring& CommandLine);
