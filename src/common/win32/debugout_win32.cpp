// Debug output on Windows: the debugger's channel (a debugger, DebugView) besides
// standard error, which a program started from the desktop has nowhere to show.
#include "debugout.h"

#include <windows.h>

void SystemDebugOutput(const char* Text, size_t) {
    OutputDebugStringA(Text);
}
