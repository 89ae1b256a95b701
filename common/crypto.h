#pragma once
// SHA-256, Base64, UUIDs and random bytes on OpenSSL 3. Binary data travels
// in std::string (bytes, not text) so it meets string_view inputs directly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// Lower-case hex of the digest (64 characters).
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of any bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: standard alphabet, padded to a multiple of four, padding only at
// the end, no whitespace, unused bits zero. Anything else gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

// The value (0 to 63) of a character of the standard Base64 alphabet; -1
// for any other character.
int base64_digit(char c);

// Random version-4 UUID in RFC 4122 text form (lower case, 8-4-4-4-12).
std::string uuid_v4();

// n bytes from the OpenSSL CSPRNG. A process whose CSPRNG fails cannot make
// keys or nonces safely, so a failure aborts.
std::string random_bytes(std::size_t n);

}  // namespace kelvo
