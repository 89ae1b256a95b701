#include "agent/input/control_fields.h"

#include <limits>

#include "common/debug_text.h"

namespace kelvo::agent {
namespace {

const nlohmann::json* member(const nlohmann::json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> field_text(const nlohmann::json& m, std::string_view key) {
  const auto* v = member(m, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> field_bool(const nlohmann::json& m, std::string_view key) {
  const auto* v = member(m, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<uint64_t> field_u64(const nlohmann::json& m, std::string_view key) {
  const auto* v = member(m, key);
  // The reader stores non-negative integers as unsigned, negative ones as signed.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

std::optional<uint32_t> field_u32(const nlohmann::json& m, std::string_view key) {
  auto v = field_u64(m, key);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<double> field_f64(const nlohmann::json& m, std::string_view key) {
  const auto* v = member(m, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

int64_t field_optional_count(const nlohmann::json& m, std::string_view key) {
  const auto* v = member(m, key);
  if (!v) return -1;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? -1 : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return -1;
}

std::string log_bounded(std::string_view text) { return clip_wire_text(text, 200); }

}  // namespace kelvo::agent
