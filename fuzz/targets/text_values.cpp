// Small text values from outside: base64 (keys, tokens) and a resolution
// argument ("1920x1080").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/program/resolution.h"
#include "common/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = kelvo::base64_decode(text)) {
    // Whatever decodes must encode back to something that decodes the same.
    auto again = kelvo::base64_decode(kelvo::base64_encode(*bytes));
    if (!again || *again != *bytes) abort();
  }
  (void)kelvo::agent::parse_resolution(text);
  return 0;
}
