#include "agent/program/resolution.h"

#include "agent/program/args.h"
#include "common/unicode_space.h"

namespace kelvo::agent {
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text) {
  const auto split = text.find_first_of("xX");
  if (split == std::string_view::npos) return std::nullopt;
  const auto width = parse_u32_arg(trim_unicode_white_space(text.substr(0, split)));
  const auto height = parse_u32_arg(trim_unicode_white_space(text.substr(split + 1)));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

}  // namespace kelvo::agent
