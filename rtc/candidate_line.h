#pragma once
// Candidate lines between signalling ("candidate:...") and libnice
// ("a=candidate:...").

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::rtc::candidate {

// The line libnice parses, or nullopt for an empty line (the peer's end of
// candidates). Surrounding blanks and an existing "a=" prefix are tolerated.
std::optional<std::string> to_nice_line(std::string_view text);

// A libnice line as signalling carries it (without "a=").
std::string from_nice_line(std::string_view line);

// The host name of an mDNS candidate ("<uuid>.local"), if the line has one.
std::optional<std::string> mdns_name(std::string_view line);

// The same line with its connection address replaced.
std::string with_address(std::string_view line, std::string_view address);

}  // namespace kelvo::rtc::candidate
