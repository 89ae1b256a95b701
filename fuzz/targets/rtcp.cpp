// A compound RTCP datagram from the viewer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kelvo::rtc::rtcp::parse(std::span<const uint8_t>(data, size));
  return 0;
}
