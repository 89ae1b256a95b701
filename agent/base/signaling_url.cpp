// Reading the signaling URL: where to connect and whether that is allowed.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "agent/base/signaling.h"
#include "common/ascii.h"

namespace kelvo::agent {
namespace {

// Plain ws carries the device key in clear, so it may only stay on this machine.
bool is_loopback_host(const boost::urls::url_view& u, std::string_view host) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return ascii_iequals(host, "localhost");
    default:
      return false;
  }
}

}  // namespace

Result<SignalingTarget> parse_signaling_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return make_error("invalid signaling URL: {}", parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  SignalingTarget t;
  const std::string_view scheme = u.scheme();
  if (ascii_iequals(scheme, "wss")) {
    t.tls = true;
  } else if (!ascii_iequals(scheme, "ws")) {
    return make_error("unsupported signaling URL scheme '{}' (expected ws or wss)", scheme);
  }

  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      return make_error("signaling URL has no usable host");
  }
  if (t.host.empty()) return make_error("signaling URL has no host");
  for (unsigned char c : t.host) {
    if (c <= 0x20 || c == 0x7f) return make_error("signaling URL host contains a control character or blank");
  }

  if (u.has_port() && !u.port().empty()) {
    const std::string_view p = u.port();
    unsigned long value = 0;
    for (char c : p) {
      value = value * 10 + static_cast<unsigned long>(c - '0');  // the URL grammar allows digits only
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535) return make_error("signaling URL port {} is out of range", p);
    t.port = std::to_string(value);
  } else {
    t.port = t.tls ? "443" : "80";
  }

  if (!t.tls && !is_loopback_host(u, t.host)) {
    return make_error("refusing plain ws:// to {}: only wss is allowed off this machine", t.host);
  }

  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

}  // namespace kelvo::agent
