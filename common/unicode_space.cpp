#include "common/unicode_space.h"

namespace kelvo {
namespace {

// The White_Space characters, as UTF-8 sequences.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : kWhiteSpace) {
      if (text.starts_with(w)) {
        text.remove_prefix(w.size());
        again = true;
      }
      if (text.ends_with(w)) {
        text.remove_suffix(w.size());
        again = true;
      }
    }
  }
  return text;
}

}  // namespace kelvo
