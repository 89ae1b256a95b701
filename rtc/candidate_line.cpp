#include "rtc/candidate_line.h"

#include <strings.h>

namespace kelvo::rtc::candidate {
namespace {

constexpr size_t kAddressField = 4;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Offset and length of the blank-separated field `index`.
std::optional<std::pair<size_t, size_t>> field(std::string_view line, size_t index) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) return std::nullopt;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (i == index) return std::pair{pos, end - pos};
    pos = end;
  }
}

}  // namespace

std::optional<std::string> to_nice_line(std::string_view text) {
  text = trim(text);
  if (text.substr(0, 2) == "a=") text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  return "a=" + std::string(text);
}

std::string from_nice_line(std::string_view line) {
  line = trim(line);
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  return std::string(line);
}

std::optional<std::string> mdns_name(std::string_view line) {
  auto f = field(trim(line), kAddressField);
  if (!f) return std::nullopt;
  std::string_view addr = trim(line).substr(f->first, f->second);
  constexpr std::string_view suffix = ".local";
  if (addr.size() <= suffix.size() ||
      strncasecmp(addr.data() + addr.size() - suffix.size(), suffix.data(), suffix.size()) != 0)
    return std::nullopt;
  return std::string(addr);
}

std::string with_address(std::string_view line, std::string_view address) {
  line = trim(line);
  auto f = field(line, kAddressField);
  if (!f) return std::string(line);
  std::string out(line);
  out.replace(f->first, f->second, address);
  return out;
}

}  // namespace kelvo::rtc::candidate
