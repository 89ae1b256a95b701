#include "app/shell/local_ui.h"

#include <boost/url/parse.hpp>

namespace kelvo::app {

std::string_view LocalResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

LocalResponse serve_local_ui(const LocalRequest& request, std::string_view page) {
  LocalResponse r;
  if (request.method == "GET" && request.uri == kLocalPageUrl) {
    r.status = 200;
    r.headers = {{"content-type", "text/html; charset=utf-8"},
                 {"cache-control", "no-store"},
                 {"x-content-type-options", "nosniff"},
                 {"content-security-policy", std::string(kLocalPagePolicy)}};
    r.body = std::string(page);
    return r;
  }
  r.status = 404;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}};
  r.body = "not found";
  return r;
}

bool is_local_page_url(std::string_view url) {
  // Only the custom-scheme form counts: here the page is never presented
  // under an http origin, and an http address with this host would name a
  // real server on this machine rather than the embedded page.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  return u.scheme() == "kelvo" && u.host_type() == boost::urls::host_type::name && u.encoded_host() == "localhost" &&
         !u.has_userinfo() && !u.has_port() && u.encoded_path() == "/index.html" && !u.has_query() &&
         !u.has_fragment();
}

}  // namespace kelvo::app
