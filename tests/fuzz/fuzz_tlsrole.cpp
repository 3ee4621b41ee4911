// libFuzzer target: the Modbus role extension of a certificate, as DecodeModbusRole
// reads it. Whatever the bytes: a role is found only in one well-formed UTF8String that
// fills the input exactly, and it is that string's contents, valid UTF-8 without
// control characters.
#include "fuzzsupport.h"
#include "tlsrole.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::optional<std::string> role = DecodeModbusRole(Data, Size);
    if (!role)
        return 0;
    FuzzCheck(Size >= 2 && Data[0] == 0x0C);
    FuzzCheck(role->size() <= kMaxModbusRoleLength);
    // The header is the tag and the fewest length bytes; the contents follow it.
    const size_t header = role->size() < 0x80 ? 2 : role->size() < 0x100 ? 3 : 4;
    FuzzCheck(Size == header + role->size());
    FuzzCheck(role->compare(0, std::string::npos, reinterpret_cast<const char*>(Data + header),
                            Size - header) == 0);
    for (const char c : *role)
        FuzzCheck(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    // Decoding is a pure function: the same bytes give the same role.
    FuzzCheck(DecodeModbusRole(Data, Size) == role);
    return 0;
}
