#include "common/log_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/ascii.h"

namespace kelvo::log {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The threshold for a level name: events at or above it pass; "off" is one
// past the most severe level, so nothing passes.
std::optional<int> parse_level(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i)
    if (ascii_iequals(name, kNames[i])) return i;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(),
                      [](char c) { return c == ' ' || c == '\t' || c == '=' || static_cast<unsigned char>(c) < 0x20; });
}

// "tq_agent" covers "tq_agent" and "tq_agent::capture", not "tq_agent_x".
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

void Filter::add(std::string_view target, int min_level) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == target; });
  if (same != directives_.end()) {
    same->min_level = min_level;  // a later entry for the same target wins
  } else {
    directives_.push_back({std::string(target), min_level});
  }
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* notes) {
  Filter filter;
  const auto note = [&](std::string_view entry, std::string_view why) {
    if (notes) notes->push_back(fmt::format("skipping log filter entry \"{}\": {}", entry, why));
  };
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      std::string_view target = eq == std::string_view::npos ? std::string_view{} : trim(entry.substr(0, eq));
      std::string_view level_text = eq == std::string_view::npos ? entry : trim(entry.substr(eq + 1));
      std::optional<int> level = parse_level(level_text);
      if (eq != std::string_view::npos && !valid_target(target)) {
        note(entry, "not a target");
      } else if (!level) {
        note(entry, fmt::format("unknown level \"{}\"", level_text));
      } else {
        filter.add(target, *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : filter.directives_) filter.most_verbose_ = std::min(filter.most_verbose_, d.min_level);
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const noexcept {
  const int value = static_cast<int>(level);
  if (value < most_verbose_) return false;
  for (const auto& d : directives_)
    if (covers(d.target, target)) return value >= d.min_level;
  return false;
}

}  // namespace kelvo::log
