#pragma once
// The service's base URL as enrollment and remote claims use it: where it
// comes from, the URLs derived from it, and the limits of the HTTP calls
// made to it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "kelvo_build/service_address.h"
#include "common/result.h"

namespace kelvo::agent {

// The service's own base URL, used when neither the command line nor the
// environment names one: the KELVO_SERVICE_URL build setting, which the app
// and its page are built with too.
inline constexpr std::string_view kDefaultServerUrl = build::kServiceUrl;

// Limits of the HTTP calls to the service. Tests shorten them.
struct AccountServiceLimits {
  std::chrono::milliseconds sign_in_timeout{20'000};
  std::size_t max_sign_in_response = 65'536;
  // The claim completion carries a secret and waits for the service like
  // the sign-in does, so it is bounded the same way.
  std::chrono::milliseconds claim_timeout{20'000};
  std::size_t max_claim_response = 65'536;
};

// The value of `option` (see option_value), else the environment variable
// `env_name` when it is set (even empty; pass nullptr to skip it), else the
// built-in default.
std::string service_base_url(const std::vector<std::string>& args, std::string_view option, const char* env_name);

// Removes every trailing "/".
std::string trim_trailing_slashes(std::string_view base);

// The signaling URL of a trimmed base: its scheme (any case) "http" becomes
// "ws" and "https" becomes "wss", and "/ws" is appended. A base with another
// scheme, no host, or plain http to a host off this machine is refused, so
// that a signaling URL is never written that the agent would not connect to.
Result<std::string> signaling_url_for_server(std::string_view trimmed_base);

// Checks the URL of a request to the service before anything is sent.
Result<void> check_service_request_url(std::string_view url);

// HTTP options for a call to the service: the limits given plus the extra CA
// file tests name in the environment (the one signaling also trusts).
HttpPostOptions service_post_options(std::chrono::milliseconds timeout, std::size_t max_response_bytes);

}  // namespace kelvo::agent
