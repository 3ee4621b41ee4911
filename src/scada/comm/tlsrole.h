// The Modbus role extension of a certificate (OID 1.3.6.1.4.1.50316.802.1): its value
// is one ASN.1 UTF8String naming the role a device grants the certificate's holder.
// DecodeModbusRole reads it from the extension's DER bytes without any library, so
// that bytes from a file or a peer never reach a parser that trusts them.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The role extension's object identifier, dotted.
inline constexpr const char* SModbusRoleOid = "1.3.6.1.4.1.50316.802.1";
// The longest role taken; a longer one is refused.
inline constexpr size_t kMaxModbusRoleLength = 1024;

// The role in Der, the extension's value (the contents of its OCTET STRING): exactly
// one UTF8String (tag 12) in definite length, short or long form with the fewest
// length bytes, holding valid UTF-8 of at most kMaxModbusRoleLength bytes without
// control characters, and nothing after it. Anything else gives no role.
std::optional<std::string> DecodeModbusRole(const uint8_t* Der, size_t Size);
