// Random bytes on Windows: the system's preferred random generator (CNG).
#include "guid.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

bool SystemRandomBytes(uint8_t* Buffer, size_t Size) {
    // The generator takes at most a ULONG's worth of bytes at a time.
    while (Size > 0) {
        const ULONG part = static_cast<ULONG>(std::min<size_t>(Size, 1u << 30));
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, Buffer, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        Buffer += part;
        Size -= part;
    }
    return true;
}
