// Debug output on POSIX: standard error is the whole channel; there is no debugger's own.
#include "debugout.h"

void SystemDebugOutput(const char*, size_t) {}
