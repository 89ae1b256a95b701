#pragma once
// Names and paths from a viewer go into log lines at a bounded length.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::agent {

inline constexpr size_t kLogTextBytes = 256;

// `text` cut to at most `limit` bytes on a UTF-8 character boundary, with
// "…" after a cut.
inline std::string log_text(std::string_view text, size_t limit = kLogTextBytes) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace kelvo::agent
