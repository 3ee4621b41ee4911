// Random bytes on POSIX: the kernel's random source.
#include "guid.h"

#include <sys/random.h>

bool SystemRandomBytes(uint8_t* Buffer, size_t Size) {
    return getrandom(Buffer, Size, 0) == static_cast<ssize_t>(Size);
}
