#include "agent/program/service_url.h"

#include <cctype>

#include "agent/program/args.h"
#include "agent/base/signaling.h"
#include "common/env.h"

namespace kelvo::agent {

std::string service_base_url(const std::vector<std::string>& args, std::string_view option, const char* env_name) {
  if (auto value = option_value(args, option)) return *value;
  if (env_name) {
    if (auto value = env_var(env_name)) return *value;
  }
  return std::string(kDefaultServerUrl);
}

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Result<std::string> signaling_url_for_server(std::string_view trimmed_base) {
  auto info = check_http_url(trimmed_base);
  if (!info) return info.error().context("unusable service URL");
  // The URL parsed with this scheme, so the text starts with it and a ":".
  const std::size_t colon = trimmed_base.find(':');
  if (colon == std::string_view::npos) return Error("unusable service URL: no scheme");
  std::string url = info->tls ? "wss" : "ws";
  url.append(trimmed_base.substr(colon));
  url.append("/ws");
  if (auto target = parse_signaling_url(url); !target) {
    return target.error().context("unusable service URL: its signaling URL is not valid");
  }
  return url;
}

Result<void> check_service_request_url(std::string_view url) {
  if (auto info = check_http_url(url); !info) return info.error().context("unusable service URL");
  return success();
}

HttpPostOptions service_post_options(std::chrono::milliseconds timeout, std::size_t max_response_bytes) {
  HttpPostOptions options;
  options.timeout = timeout;
  options.max_response_bytes = max_response_bytes;
  if (auto extra = env_var(kTestCaFileEnv); extra && !extra->empty()) options.extra_ca_file = *extra;
  return options;
}

}  // namespace kelvo::agent
