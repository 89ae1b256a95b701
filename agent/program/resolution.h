#pragma once
// A viewer's requested capture size, "WIDTHxHEIGHT".

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kelvo::agent {

// Splits at the first "x" or "X", trims Unicode white space around each half
// and reads each as an unsigned 32-bit number (one optional "+"). Any malformed
// text gives none; 0 is a valid value.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text);

}  // namespace kelvo::agent
