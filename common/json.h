#pragma once
// The JSON writing and reading rules shared by every module.
//
// Wire messages and bridge lines are compact with their keys in bytewise order
// (nlohmann::json keeps object members in a std::map, which already sorts
// them). Records written to files keep their field order and are indented.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo {

// Compact text, keys sorted bytewise at every level. Invalid UTF-8 inside a
// string is replaced by U+FFFD instead of throwing.
std::string to_wire(const nlohmann::json& value);

// Exactly one JSON document with optional JSON whitespace (blank, tab, CR, LF)
// around it. Anything after the document, a byte-order mark, invalid UTF-8 or
// nesting deeper than max_depth is an error. Never throws.
Result<nlohmann::json> parse_json_strict(std::string_view text, int max_depth = 128);

// Members in their insertion order, two-space indent, `"key": value`, no line
// end after the closing brace. Invalid UTF-8 is replaced as in to_wire.
std::string to_indented(const nlohmann::ordered_json& value);

// Turns nlohmann's exception text ("[json.exception.parse_error.101] parse
// error at line 1, column 2: syntax error ... ; last read: '...'") into the
// plain reason: without the exception tag, the position (callers report their
// own) and the echo of the input (which may hold a secret).
std::string json_reader_reason(std::string_view what);

}  // namespace kelvo
