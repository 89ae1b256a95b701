#include "app/viewer/viewer_rules.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/viewer/service_origin.h"
#include "common/ascii.h"

namespace kelvo::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ViewerNavigation decide_viewer_navigation(std::string_view url, std::string_view service_base_url) {
  auto target = boost::urls::parse_uri(url);
  auto base = boost::urls::parse_uri(service_base_url);
  if (!target || !base) return ViewerNavigation::Refuse;
  const bool home = ascii_iequals(target->scheme(), "https") && target->has_authority() &&
                    ascii_iequals(target->encoded_host(), base->encoded_host()) && !target->has_userinfo() &&
                    !target->has_port() && target->encoded_path() == "/" && !target->has_query() &&
                    !target->has_fragment();
  if (home) return ViewerNavigation::OpenHome;
  if (!is_service_origin(url, service_base_url)) return ViewerNavigation::Refuse;
  const auto path = target->encoded_path();
  if (path == "/portal.html" || path == "/index.html") return ViewerNavigation::Close;
  return ViewerNavigation::Allow;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> QueryReader::next_target_parameter() {
  while (!rest_.empty()) {
    const auto amp = rest_.find('&');
    const std::string_view piece = rest_.substr(0, amp);
    rest_ = amp == std::string_view::npos ? std::string_view() : rest_.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string name = form_decode(piece.substr(0, eq));
    if (name != "target") continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

bool accept_viewer_window_request(std::string_view url, std::string_view device_id,
                                  std::string_view service_base_url) {
  if (device_id.empty()) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (!is_service_origin(url, service_base_url)) return false;
  const auto path = parsed->encoded_path();
  if (path != "/viewer.html" && path != "/all.html") return false;
  if (parsed->has_fragment()) return false;
  QueryReader reader(parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view());
  auto first = reader.next_target_parameter();
  if (!first || reader.next_target_parameter()) return false;
  return *first == device_id;
}

std::string viewer_start_script(std::string_view service_base_url, const ViewerCredential& c) {
  const std::string origin = json_string_literal(service_base_url).value_or("\"\"");
  const std::string ticket = json_string_literal(c.ticket).value_or("\"\"");
  const std::string refresh = fmt::format("{{\"deviceId\":{},\"expiresAt\":{},\"id\":{},\"token\":{}}}",
                                          json_string_literal(c.deviceId).value_or("\"\""),
                                          credential_number(c.refreshExpiresAt),
                                          json_string_literal(c.refreshId).value_or("\"\""),
                                          json_string_literal(c.refreshToken).value_or("\"\""));
  return fmt::format(
      "if(location.origin==={}){{try{{window.__tqNativeWindowsMetaActsAsCtrl=true;window.__tqNativeClipboardKeyboardPaste="
      "true;if(!sessionStorage.getItem('tq_viewer_ticket'))sessionStorage.setItem('tq_viewer_ticket',{});if(!"
      "sessionStorage.getItem('tq_viewer_refresh'))sessionStorage.setItem('tq_viewer_refresh',JSON.stringify({}));}}"
      "catch(e){{}}}}",
      origin, ticket, refresh);
}

}  // namespace kelvo::app
