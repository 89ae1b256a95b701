#include "app/quick_support/mayday_values.h"

#include <algorithm>

#include "common/crypto.h"

namespace kelvo::app {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr std::string_view kJoinPath = "/connect/qr#v=1&t=";

// The length of the UTF-8 sequence that starts with `lead`, 0 when it cannot start one.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes one code point at `i` of valid UTF-8.
char32_t decode_at(std::string_view t, std::size_t i, int len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    case 3: return ((b(i) & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    default:
      return ((b(i) & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  }
}

}  // namespace

bool is_canonical_id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_lower_hex(t[i])) return false;
  }
  return true;
}

bool is_canonical_token(std::string_view t) {
  if (t.size() != 43) return false;
  if (!std::all_of(t.begin(), t.end(), is_base64url)) return false;
  return std::string_view("AEIMQUYcgkosw048").find(t.back()) != std::string_view::npos;
}

bool is_join_url(std::string_view text, std::string_view base_url) {
  if (base_url.empty() || text.size() < base_url.size() + kJoinPath.size()) return false;
  if (text.substr(0, base_url.size()) != base_url) return false;
  if (text.substr(base_url.size(), kJoinPath.size()) != kJoinPath) return false;
  return is_canonical_token(text.substr(base_url.size() + kJoinPath.size()));
}

std::optional<JoinUrlDigest> join_url_digest(std::string_view text, std::string_view base_url) {
  if (!is_join_url(text, base_url)) return std::nullopt;
  return sha256(text);
}

bool is_support_text(std::string_view text) {
  if (text.size() > 240) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::optional<std::string> parse_access(std::string_view text) {
  if (text == "view" || text == "control") return std::string(text);
  return std::nullopt;
}

std::vector<std::string> access_scopes(std::string_view access) {
  if (access == "control") return {"view", "control"};
  return {"view"};
}

bool is_valid_utf8(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    const auto lead = static_cast<unsigned char>(t[i]);
    const int len = sequence_length(lead);
    if (len == 0 || i + len > t.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
    }
    if (len > 1) {
      const char32_t c = decode_at(t, i, len);
      // Overlong forms, surrogates and values past U+10FFFF.
      if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

}  // namespace kelvo::app
