#include "agent/fleet/fleet_args.h"

namespace kelvo::agent::fleet {
namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> arg_text(const nlohmann::json& args, std::string_view name) {
  const auto* value = member(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> arg_count(const nlohmann::json& args, std::string_view name) {
  const auto* value = member(args, name);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Values built in code rather than read from text hold small counts signed.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<bool> arg_bool(const nlohmann::json& args, std::string_view name) {
  const auto* value = member(args, name);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace kelvo::agent::fleet
