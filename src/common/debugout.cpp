#include "debugout.h"

#include <cstdio>
#include <mutex>

void DebugOutput(const std::string& Line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fprintf(stderr, "%s\n", Line.c_str());
    std::fflush(stderr);
}
