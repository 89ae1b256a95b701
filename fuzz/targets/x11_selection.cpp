// Another program's answer to a CLIPBOARD request, as the reader takes it
// apart from the X connection: the window property read in pieces, maybe an
// INCR transfer in steps, then text (UTF8_STRING, or Latin-1 STRING turned
// into UTF-8) or a PNG image. Each record (fuzz/support/records.h) is one
// property; its kind byte gives the format in bits 0-1 (8, 32, 16, none)
// and the type in bits 2-3 (UTF8_STRING, STRING, image/png, INCR). The first property is the answer; when it is INCR
// the following ones are its steps. Latin-1 must survive UTF-8 and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/records.h"
#include "platform/clipboard.h"
#include "platform/linux/selection_data.h"

using namespace kelvo;
using namespace kelvo::platform;

namespace {

constexpr x11::AtomId kIncr = 1, kString = 31, kPng = 2, kUtf8 = 3;
// Small, so the limits are reached.
constexpr uint64_t kLimit = 1 << 16;

x11::Property property_of(const fuzz::Record& record) {
  const uint8_t kind = record.kind;
  const x11::AtomId types[] = {kUtf8, kString, kPng, kIncr};
  const x11::AtomId type = types[(kind >> 2) & 3];
  const int format = (kind & 3) == 0 ? 8 : (kind & 3) == 1 ? 32 : (kind & 3) == 2 ? 16 : 0;
  x11::Property out;
  // Pieces of at most 7 items, as a read in parts would give them.
  const size_t item = format == 32 ? sizeof(unsigned long) : format == 16 ? 2 : 1;
  const size_t count = record.bytes.size() / item;
  for (size_t at = 0; at < count || (at == 0 && count == 0); at += 7) {
    const size_t n = std::min<size_t>(7, count - at);
    std::vector<unsigned long> aligned((n * item + sizeof(unsigned long) - 1) / sizeof(unsigned long) + 1);
    if (n) std::memcpy(aligned.data(), record.bytes.data() + at * item, n * item);
    (void)x11::append_property_piece(out, type, format, reinterpret_cast<const unsigned char*>(aligned.data()), n,
                                     kLimit);
    if (out.too_large || n == 0) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto records = fuzz::split_records(data, size, 32);
  if (records.empty()) return 0;
  x11::Property first = property_of(records.front());
  if (first.too_large) return 0;
  x11::AtomId type = first.type;
  std::vector<uint8_t> content;
  if (first.type == kIncr) {
    x11::IncrAssembly incoming(kLimit);
    if (!incoming.start(first)) return 0;
    bool done = false;
    for (size_t i = 1; i < records.size() && !done; ++i) {
      auto step = incoming.add(property_of(records[i]));
      if (!step) return 0;
      done = *step;
    }
    if (!done) return 0;  // the owner stopped sending
    type = incoming.type();
    content = incoming.take();
    if (content.size() > kLimit) abort();
  } else {
    if (first.format != 8) return 0;
    content = std::move(first.bytes);
  }
  if (type == kPng) {
    (void)decode_png_rgba(content, kLimit);
    return 0;
  }
  const std::string text = type == kString ? x11::latin1_to_utf8(content) : std::string(content.begin(), content.end());
  const std::string latin1 = x11::utf8_to_latin1(text);
  if (type == kString && latin1 != std::string(content.begin(), content.end())) abort();
  return 0;
}
