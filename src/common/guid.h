// GUID text: 16 random bytes in the 38-character braced form
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hexadecimal.
#pragma once

#include <string>

std::string CreateGUIDString();
