#include "agent/program/args.h"

#include <algorithm>
#include <limits>

#include "agent/build_info.h"
#include "common/env.h"

namespace kelvo::agent {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse_unsigned(std::optional<std::string_view> arg) {
  if (!arg) return std::nullopt;
  std::string_view text = *arg;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::string app_version() { return non_empty_env("TQ_APP_VERSION").value_or(""); }

std::string app_build() { return non_empty_env("TQ_APP_BUILD").value_or(build::kDefaultBuild); }

std::string host_name() {
  auto name = env_var("COMPUTERNAME");
  if (!name) name = env_var("HOSTNAME");
  if (!name || name->empty()) return "My PC";
  return *name;
}

std::optional<std::uint32_t> parse_u32_arg(std::optional<std::string_view> arg) {
  return parse_unsigned<std::uint32_t>(arg);
}

std::optional<std::uint64_t> parse_count_arg(std::optional<std::string_view> arg) {
  return parse_unsigned<std::uint64_t>(arg);
}

std::optional<nlohmann::json> parse_json_arg(std::optional<std::string_view> arg) {
  if (!arg) return std::nullopt;
  // Without exceptions a malformed text comes back as a discarded value.
  auto value = nlohmann::json::parse(arg->begin(), arg->end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool has_account_session_arg(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--account-session-stdout") != args.end();
}

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

}  // namespace kelvo::agent
