#include "debugout.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

// Text[Size] is '\0' (the text of a std::string).
void Write(const char* Text, size_t Size) {
    std::lock_guard<std::mutex> guard(OutputLock());
    std::fwrite(Text, 1, Size, stderr);
    std::fflush(stderr);
    SystemDebugOutput(Text, Size);
}

// The lines gathered on this thread while a batch lives, and how many batches do.
thread_local std::string BatchLines;
thread_local int BatchDepth = 0;
// A buffer grown larger than this by a big burst is given back afterwards.
constexpr size_t kKeptBatchCapacity = size_t{64} * 1024;
} // namespace

void DebugOutput(const std::string& Line) {
    if (BatchDepth > 0) {
        BatchLines += Line;
        BatchLines += '\n';
        return;
    }
    std::string text = Line;
    text += '\n';
    Write(text.data(), text.size());
}

TDebugOutputBatch::TDebugOutputBatch() {
    ++BatchDepth;
}

TDebugOutputBatch::~TDebugOutputBatch() {
    if (--BatchDepth > 0 || BatchLines.empty())
        return;
    Write(BatchLines.data(), BatchLines.size());
    BatchLines.clear();
    if (BatchLines.capacity() > kKeptBatchCapacity)
        BatchLines.shrink_to_fit();
}
