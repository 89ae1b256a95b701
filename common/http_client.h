#pragma once
// A small blocking HTTPS client on libcurl, for the few plain requests the
// programs make to the service (sign-in, claim completion). Callers run it on
// the blocking pool (run_blocking).
//
// What it guarantees, whatever the caller passes:
//   - only http and https; TLS is verified (chain against the system store,
//     plus an optional extra CA file, and the host name);
//   - plain http only to loopback hosts (127.0.0.0/8, ::1, localhost), so a
//     credential in the body never crosses the network in clear;
//   - redirects are never followed (one would carry the body elsewhere);
//   - the answer's body is bounded: past the limit the transfer is aborted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kelvo {

struct HttpPostOptions {
  // The whole exchange (resolve, connect, TLS, send, receive); zero: none.
  std::chrono::milliseconds timeout{0};
  // Bytes of body accepted; a larger body aborts the transfer and the answer
  // comes back with body_too_large set. Zero: no limit.
  std::size_t max_response_bytes = 0;
  // A PEM file of CA certificates trusted next to the system store (tests).
  std::string extra_ca_file;
};

struct HttpResponse {
  long status = 0;
  // At most max_response_bytes; incomplete when body_too_large.
  std::string body;
  bool body_too_large = false;
};

// What a URL is, as the client will use it.
struct HttpUrlInfo {
  bool tls = false;  // https
  std::string host;  // as written in the URL (IPv6 without brackets)
  bool loopback = false;
};

// Parses `url` the way http_post_json does and applies its rules: scheme
// http or https (any case), a host, plain http only to a loopback host.
// The error says which rule failed; it never repeats the whole URL.
Result<HttpUrlInfo> check_http_url(std::string_view url);

// POSTs `body` with "Content-Type: application/json". Any answer, whatever
// its status, is a success; the error is a refused URL or a transport
// failure (name resolution, connection, TLS, time limit) with the system's
// text.
Result<HttpResponse> http_post_json(std::string_view url, std::string_view body, const HttpPostOptions& options);

// ---------------------------------------------------------------------------
// General requests (the desktop app's service calls and downloads).
//
// Redirects are followed by hand, and only to https URLs of the origin the
// request started at (scheme, host and port); any other target is a transport
// failure, so a body or an answer never comes from a foreign host. The
// "authorization" header is dropped at every hop.

// One client profile: the limits a call runs under.
struct HttpProfile {
  std::chrono::milliseconds connect_timeout{30000};
  // No byte received for this long ends the transfer (a stalled read); whole
  // seconds, at least one. Zero: none.
  std::chrono::milliseconds stall_timeout{30000};
  // The whole call, redirects included; zero: none.
  std::chrono::milliseconds overall_timeout{60000};
  int max_redirects = 5;  // 0: a redirect is the answer itself
  // Bytes of body kept in HttpResult::body when no sink is given; a larger
  // body is a failure. Zero: no limit.
  std::size_t max_body_bytes = std::size_t{8} << 20;
  // A PEM file of CA certificates trusted next to the system store (tests).
  std::string extra_ca_file;
};

// Calls to the service: machines, remove, power, remote claims, tray list.
HttpProfile default_service_profile();
// The fleet operations: no stall limit, 45 s overall.
HttpProfile fleet_profile();
// Update check and downloads: 10 s connect, 30 s stall, no overall limit,
// redirects not followed.
HttpProfile update_download_profile();

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";  // GET or POST
  std::string url;
  HttpHeaders headers = {};              // sent as given
  std::optional<std::string> body = std::nullopt;  // sent with content_type when present
  std::string content_type = "application/json";
  // Called once with the final answer's status and headers before its first
  // body byte (or at its end when it has no body); false aborts the transfer
  // (the call then fails with "aborted by the receiver"), so a caller can
  // refuse an answer before reading its body.
  std::function<bool(long status, const HttpHeaders& headers)> on_head = nullptr;
};

struct HttpResult {
  long status = 0;
  HttpHeaders headers;  // of the final answer; names in lower case
  std::string body;     // empty when a sink took the body
  std::string final_url;

  // First header of that name (lower case).
  std::optional<std::string> header(std::string_view name) const;
  // "content-length" as a decimal number with an optional "+"; none when
  // absent or not such a number.
  std::optional<std::uint64_t> content_length() const;
};

// Receives the final answer's body in pieces; returning false aborts the
// transfer (the call then fails with "aborted by the receiver").
using HttpSink = std::function<bool(std::string_view chunk)>;

// Any final answer, whatever its status, is a success; the error is a refused
// URL or redirect, a body past the cap, or a transport failure (name
// resolution, connection, TLS, time limits) described in the client's words.
Result<HttpResult> http_request(const HttpCall& call, const HttpProfile& profile, const HttpSink& sink = nullptr);

// Parses a "content-length" value: decimal digits with an optional leading "+".
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace kelvo
