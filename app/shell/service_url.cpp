#include "app/shell/service_url.h"

#include <boost/url/parse.hpp>

namespace kelvo::app {

std::optional<std::string> parse_service_origin(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https || !u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  if (u.has_userinfo() || !u.encoded_path().empty() || u.has_query() || u.has_fragment()) return std::nullopt;
  if (u.has_port() && (u.port().empty() || u.port_number() == 0)) return std::nullopt;
  return std::string("https://") + std::string(u.encoded_host_and_port());
}

std::string signaling_address(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return {};
  return std::string("wss://") + std::string(parsed->encoded_host_and_port()) + "/ws";
}

std::string portal_address(std::string_view base_url) { return std::string(base_url) + "/portal.html"; }

}  // namespace kelvo::app
