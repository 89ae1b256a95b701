#include "app/remote_setup/input_checks.h"

#include "common/ascii.h"

namespace kelvo::app {
namespace {

bool is_space_code(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at `pos` and its length; length 0 for a byte that
// does not start a well-formed sequence (it is never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || pos + len > s.size()) return {0, 0};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool host_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward over white space code points.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (len == 0 || !is_space_code(cp)) break;
    begin += len;
  }
  // Trailing: find the end of the last code point that is not white space.
  std::size_t end = begin, pos = begin;
  while (pos < text.size()) {
    auto [cp, len] = decode_at(text, pos);
    if (len == 0) len = 1;
    pos += len;
    if (!is_space_code(cp) || decode_at(text, pos - len).second == 0) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string normalise_host(std::string_view typed) {
  std::string_view host = trim_unicode_space(typed);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::optional<std::string_view> check_host(std::string_view normalised) {
  if (normalised.empty() || normalised.size() > 253) return kBadHost;
  for (char c : normalised) {
    if (!host_byte(c)) return kBadHost;
  }
  return std::nullopt;
}

std::optional<std::string_view> check_port(std::uint16_t port) {
  if (port == 0) return kBadPort;
  return std::nullopt;
}

std::optional<std::string_view> check_credentials(std::string_view username, std::string_view password) {
  if (username.size() > 256 || trim_unicode_space(username).empty()) return kBadCredentials;
  if (password.empty() || password.size() > 4096) return kBadCredentials;
  return std::nullopt;
}

std::optional<std::string_view> check_fingerprint(std::string_view expected) {
  if (expected.size() != 64) return kBadFingerprint;
  for (char c : expected) {
    if (!is_hex(c)) return kBadFingerprint;
  }
  return std::nullopt;
}

}  // namespace kelvo::app
