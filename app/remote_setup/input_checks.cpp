#include "app/remote_setup/input_checks.h"

#include "common/ascii.h"

namespace kelvo::app {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool host_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

}  // namespace

std::string normalise_host(std::string_view typed) {
  std::string_view host = trim_unicode_white_space(typed);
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
  if (username.size() > 256 || trim_unicode_white_space(username).empty()) return kBadCredentials;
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
