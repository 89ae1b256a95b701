#include "agent/files/request_fields.h"

#include <nlohmann/json.hpp>

namespace kelvo::agent {
namespace {

const nlohmann::json* member(const nlohmann::json& request, std::string_view key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_field(const nlohmann::json& request, std::string_view key) {
  const auto* value = member(request, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string string_or(const nlohmann::json& request, std::string_view key, std::string_view fallback) {
  auto value = string_field(request, key);
  return value ? std::move(*value) : std::string(fallback);
}

std::optional<uint64_t> u64_field(const nlohmann::json& request, std::string_view key) {
  const auto* value = member(request, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<int64_t>();
    if (signed_value >= 0) return static_cast<uint64_t>(signed_value);
  }
  return std::nullopt;
}

std::optional<bool> bool_field(const nlohmann::json& request, std::string_view key) {
  const auto* value = member(request, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool integer_is(const nlohmann::json& request, std::string_view key, int64_t value) {
  const auto* field = member(request, key);
  if (!field) return false;
  if (field->is_number_unsigned()) return value >= 0 && field->get<uint64_t>() == static_cast<uint64_t>(value);
  if (field->is_number_integer()) return field->get<int64_t>() == value;
  return false;
}

bool string_is(const nlohmann::json& request, std::string_view key, std::string_view value) {
  const auto* field = member(request, key);
  return field && field->is_string() && field->get_ref<const std::string&>() == value;
}

}  // namespace kelvo::agent
