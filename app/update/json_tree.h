#pragma once
// One JSON document read into a tree with the distinctions the update
// formats need: integers, unsigned integers and other numbers kept apart,
// and a member name given twice in one object refused.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kelvo::app {

// The error is the reader's description (syntax faults with their position).
Result<nlohmann::json> read_json_tree(std::string_view text);

// How a value is named in a refusal: null, boolean `true`, integer `-1`,
// floating point `2.0`, string "a", map, sequence.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kelvo::app
