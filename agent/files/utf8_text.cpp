#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <vector>

#include "agent/files/files_helpers.h"

namespace kelvo::agent {
namespace {

struct Decoded {
  char32_t cp = 0;
  std::size_t len = 1;  // bytes consumed (on an invalid sequence: the bytes to replace)
  bool valid = false;
};

// One code point at `pos`, by the rules of RFC 3629 (no overlongs, no
// surrogates, nothing above U+10FFFF). An invalid sequence consumes its
// longest valid-looking prefix, at least one byte.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lo || b > hi) return {0xFFFD, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C.UTF-8 locale's case tables cover all of Unicode, independent of the
// process locale.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

bool is_cased_letter(char32_t cp) {
  const auto w = static_cast<wint_t>(cp);
  return ::iswupper_l(w, utf8_locale()) || ::iswlower_l(w, utf8_locale());
}

struct ListingKey {
  bool dir = false;
  std::string name;
};

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    Decoded d = decode(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += d.len;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string unicode_lower(std::string_view text) {
  std::vector<Decoded> cps;
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded d = decode(text, pos);
    if (!d.valid) d.cp = static_cast<unsigned char>(text[pos]);
    cps.push_back(d);
    pos += d.len;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const Decoded& d = cps[i];
    if (!d.valid) {
      out.append(text.substr(pos, d.len));
    } else if (d.cp == 0x130) {
      // Capital I with dot above lower-cases to two code points.
      encode(0x69, out);
      encode(0x307, out);
    } else if (d.cp == 0x3A3) {
      // Capital sigma at the end of a word becomes the final form.
      bool after_letter = i > 0 && cps[i - 1].valid && is_cased_letter(cps[i - 1].cp);
      bool before_letter = i + 1 < cps.size() && cps[i + 1].valid && is_cased_letter(cps[i + 1].cp);
      encode(after_letter && !before_letter ? 0x3C2 : 0x3C3, out);
    } else {
      encode(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(d.cp), utf8_locale())), out);
    }
    pos += d.len;
  }
  return out;
}

void sort_listing_items(nlohmann::json& items) {
  if (!items.is_array()) return;
  auto& array = items.get_ref<nlohmann::json::array_t&>();
  std::vector<ListingKey> keys;
  keys.reserve(array.size());
  for (const auto& item : array) {
    ListingKey key;
    if (item.is_object()) {
      auto dir = item.find("dir");
      key.dir = dir != item.end() && dir->is_boolean() && dir->get<bool>();
      auto name = item.find("name");
      if (name != item.end() && name->is_string()) key.name = unicode_lower(name->get_ref<const std::string&>());
    }
    keys.push_back(std::move(key));
  }
  std::vector<std::size_t> order(array.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].dir != keys[b].dir) return keys[a].dir;
    return keys[a].name < keys[b].name;  // std::string compares bytes as unsigned
  });
  nlohmann::json::array_t sorted;
  sorted.reserve(array.size());
  for (std::size_t i : order) sorted.push_back(std::move(array[i]));
  array = std::move(sorted);
}

}  // namespace kelvo::agent
