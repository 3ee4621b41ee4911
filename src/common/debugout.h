// Diagnostic output: one line per message on standard error. Any thread; lines of
// different threads never mix.
#pragma once

#include <string>

void DebugOutput(const std::string& Line);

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
