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
#include <string>
#include <string_view>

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

}  // namespace kelvo
