#pragma once
// Checks on an Ed25519 public key that the signature library does not make:
// a key whose encoding is not a curve point, is not canonical, or is a point
// of small order (the identity included) lets a signature be forged without
// any private key, so such a key is refused before any verification.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::app {

// True when `key` decodes (RFC 8032) to a point with a canonical encoding
// whose order is not a divisor of 8.
bool is_usable_ed25519_key(const std::array<std::uint8_t, 32>& key);

// 64 hexadecimal digits (either case) as 32 bytes; nullopt otherwise.
std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view hex);

}  // namespace kelvo::app
