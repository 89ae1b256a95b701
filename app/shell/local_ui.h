#pragma once
// The local page: the responder of the "kelvo" scheme and the test that a
// document is the embedded page.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::app {

inline constexpr std::string_view kLocalScheme = "kelvo";
inline constexpr std::string_view kLocalPageUrl = "kelvo://localhost/index.html";

inline constexpr std::string_view kLocalPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

struct LocalRequest {
  std::string method;
  std::string uri;  // the full request URI as the web view renders it
};

struct LocalResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (names compared exactly), empty when absent.
  std::string_view header(std::string_view name) const;
};

// The page for a GET of exactly kLocalPageUrl, "not found" for anything else.
// `page` is the document to serve (the embedded page in the program).
LocalResponse serve_local_ui(const LocalRequest& request, std::string_view page);

// True when `url` is the embedded page's own address: scheme "kelvo", host
// "localhost", no user information, no port, path "/index.html", no query
// and no fragment (not even empty ones).
bool is_local_page_url(std::string_view url);

}  // namespace kelvo::app
