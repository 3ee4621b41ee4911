// Diagnostic output: one line per message on standard error, and on the system's
// debugger channel where it has one. Any thread; lines of different threads never mix.
#pragma once

#include <cstddef>
#include <string>

void DebugOutput(const std::string& Line);

// Hands Size bytes of whole lines at Text (Text[Size] is '\0') to the system's
// debugger channel. Provided by the platform folder: OutputDebugString on Windows
// (win32/debugout_win32.cpp), nothing on POSIX (posix/debugout_posix.cpp), where
// standard error is the channel. Called with the output's lock held.
void SystemDebugOutput(const char* Text, size_t Size);

// While one lives on a thread, that thread's lines are gathered and written together
// when the outermost one ends: one write for a burst of lines (a round of tag values)
// instead of one each. Lines keep their order; other threads write as before.
class TDebugOutputBatch {
public:
    TDebugOutputBatch();
    ~TDebugOutputBatch();
    TDebugOutputBatch(const TDebugOutputBatch&) = delete;
    TDebugOutputBatch& operator=(const TDebugOutputBatch&) = delete;
};
