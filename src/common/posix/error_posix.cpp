// System error texts on POSIX: errno values.
#include "textutils.h"

#include <cstring>

std::string SysErrorMessage(int32_t Code) {
    char buffer[256] = {};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = strerror_r(Code, buffer, sizeof(buffer));
    return text ? std::string(text) : std::string();
}
