// Helpers shared by the fuzz targets: reading an input front to back, and checking a
// promise of the code under test (a broken one says where and stops the fuzzer,
// which keeps the input). Header only; each target runs on one thread.
#pragma once

#include "commtypes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Consumes fuzz input front to back; reads past the end give zeros.
class TFuzzInput {
public:
    TFuzzInput(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
    uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
    // Bytes bytes as a big-endian number.
    int32_t Int(int Bytes) {
        uint32_t v = 0;
        for (int i = 0; i < Bytes; i++)
            v = (v << 8) | Byte();
        return static_cast<int32_t>(v);
    }
    TBytes Take(size_t Count) {
        const size_t n = Count < FSize - FPos ? Count : FSize - FPos;
        TBytes b(FData + FPos, FData + FPos + n);
        FPos += n;
        return b;
    }
    TBytes Rest() { return Take(FSize - FPos); }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPos = 0;
};

inline void FuzzCheck(bool Condition, const char* File = __builtin_FILE(),
                      int Line = __builtin_LINE()) {
    if (Condition)
        return;
    std::fprintf(stderr, "check failed at %s:%d\n", File, Line);
    std::abort();
}
