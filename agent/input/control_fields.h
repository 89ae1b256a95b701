#pragma once
// Reading the members of a viewer's control message. Each is looked up by
// its exact key; an absent key or a value of another kind gives nothing
// (the caller applies the default).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::agent {

std::optional<std::string> field_text(const nlohmann::json& m, std::string_view key);
std::optional<bool> field_bool(const nlohmann::json& m, std::string_view key);
// A JSON integer from 0 to 2^64 - 1.
std::optional<uint64_t> field_u64(const nlohmann::json& m, std::string_view key);
// The same, low 32 bits.
std::optional<uint32_t> field_u32(const nlohmann::json& m, std::string_view key);
// Any JSON number.
std::optional<double> field_f64(const nlohmann::json& m, std::string_view key);
// A signed 64-bit integer; anything else (a fraction, a larger integer,
// another kind, no key) is -1. Negative values count as absent.
int64_t field_optional_count(const nlohmann::json& m, std::string_view key);

// Viewer text as a log line shows it: clip_wire_text at 200 bytes (the
// logger escapes the rest).
std::string log_bounded(std::string_view text);

}  // namespace kelvo::agent
