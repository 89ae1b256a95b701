#pragma once
// The form checks that everything the mayday child reports, and every
// decision the page sends back, must pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/quick_support/quick_support_state.h"
#include "common/unicode_space.h"

namespace kelvo::app {

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere.
bool is_canonical_id(std::string_view text);
// The unpadded Base64url text of 32 bytes: 43 characters, the last one of
// the 16 that leave no stray bits.
bool is_canonical_token(std::string_view text);
// base + "/connect/qr#v=1&t=" + a canonical token, byte for byte.
bool is_join_url(std::string_view text, std::string_view base_url);
// SHA-256 of a join URL; none for any other text.
std::optional<JoinUrlDigest> join_url_digest(std::string_view text, std::string_view base_url);
// At most 240 bytes, no control byte (below 0x20, or 0x7F).
bool is_support_text(std::string_view text);
// Exactly "view" or "control".
std::optional<std::string> parse_access(std::string_view text);
// ["view"] or ["view", "control"].
std::vector<std::string> access_scopes(std::string_view access);
bool is_valid_utf8(std::string_view text);

}  // namespace kelvo::app
