#pragma once
// The canonical text of a JSON value, the input of a request's binding hash:
// no whitespace, object members in bytewise key order, whole numbers as
// plain digits, other numbers in their shortest round-trip digits (1.0,
// 0.001234, 1e30, 1e-7), strings escaping only what JSON requires. The same
// argument object therefore gives the same text however it was ordered or
// spaced, while 1 and 1.0 differ.

#include <nlohmann/json.hpp>

#include <string>

namespace kelvo::agent::fleet {

void write_canonical_json(const nlohmann::json& value, std::string& out);
std::string canonical_json(const nlohmann::json& value);

}  // namespace kelvo::agent::fleet
