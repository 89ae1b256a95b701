#include "platform/linux/selection_data.h"

namespace kelvo::platform::x11 {

long append_property_piece(Property& out, AtomId type, int format, const unsigned char* data, unsigned long count,
                           uint64_t max_bytes) {
  out.type = type;
  out.format = format;
  if (data) {
    if (format == 8) {
      out.bytes.insert(out.bytes.end(), data, data + count);
    } else if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      out.items.insert(out.items.end(), longs, longs + count);
    }
  }
  if (out.bytes.size() > max_bytes || out.items.size() > max_bytes / sizeof(uint32_t)) out.too_large = true;
  if (format == 8) return long(count / 4);
  if (format == 32) return long(count);
  if (format == 16) return long(count / 2);
  return 0;
}

Result<void> IncrAssembly::start(const Property& announce) {
  if (!announce.items.empty() && announce.items[0] > limit_) return make_error("the clipboard content is too large");
  return success();
}

Result<bool> IncrAssembly::add(const Property& step) {
  if (step.too_large) return make_error("the clipboard content is too large");
  // The steps carry the content's type.
  if (!typed_) {
    type_ = step.type;
    typed_ = true;
  }
  if (step.bytes.empty()) return true;
  data_.insert(data_.end(), step.bytes.begin(), step.bytes.end());
  if (data_.size() > limit_) return make_error("the clipboard content is too large");
  return false;
}

std::string latin1_to_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(char(b));
    } else {
      out.push_back(char(0xC0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = uint8_t(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    if (len == 1) {
      out.push_back(c < 0x80 ? char(c) : '?');
    } else if (len == 2) {
      const uint32_t cp = ((c & 0x1Fu) << 6) | (uint8_t(text[i + 1]) & 0x3Fu);
      out.push_back(cp <= 0xFF ? char(cp) : '?');
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

}  // namespace kelvo::platform::x11
