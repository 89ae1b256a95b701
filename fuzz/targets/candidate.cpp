// A trickled candidate line, through every helper that reads one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/candidate_line.h"

using namespace kelvo::rtc::candidate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = to_nice_line(text)) {
    (void)from_nice_line(*line);
    (void)mdns_name(*line);
    (void)with_address(*line, "192.0.2.7");
  }
  (void)mdns_name(text);
  (void)with_address(text, "2001:db8::1");
  return 0;
}
