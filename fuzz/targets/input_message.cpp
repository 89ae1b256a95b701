// A message on the input channel. The first byte sets whether it arrived as
// text and whether paste is allowed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/input/input_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool is_text = data[0] & 1;
  const bool paste_allowed = data[0] & 2;
  (void)kelvo::agent::parse_input_message(std::span<const uint8_t>(data + 1, size - 1), is_text, paste_allowed);
  return 0;
}
