#include "app/viewer/service_origin.h"

#include <boost/url/parse.hpp>

#include "common/ascii.h"

namespace kelvo::app {
namespace {

// The explicit port, else the scheme's default; -1 when neither.
long effective_port(const boost::urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return static_cast<long>(u.port_number());
  const auto scheme = u.scheme();
  if (ascii_iequals(scheme, "https") || ascii_iequals(scheme, "wss")) return 443;
  if (ascii_iequals(scheme, "http") || ascii_iequals(scheme, "ws")) return 80;
  if (ascii_iequals(scheme, "ftp")) return 21;
  return -1;
}

}  // namespace

bool is_service_origin(std::string_view url, std::string_view base_url) {
  auto target = boost::urls::parse_uri(url);
  auto base = boost::urls::parse_uri(base_url);
  if (!target || !base) return false;
  if (!ascii_iequals(target->scheme(), base->scheme())) return false;
  if (target->has_authority() != base->has_authority()) return false;
  if (!ascii_iequals(target->encoded_host(), base->encoded_host())) return false;
  if (effective_port(*target) != effective_port(*base)) return false;
  if (!target->encoded_user().empty() || !target->encoded_password().empty()) return false;
  return true;
}

std::string viewer_address(std::string_view base_url, std::string_view device_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(base_url);
  out += "/viewer.html?target=";
  for (char ch : device_id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvo::app
