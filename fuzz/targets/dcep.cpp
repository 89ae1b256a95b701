// A DCEP message on a new SCTP stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kelvo::rtc::dcep::decode(std::span<const uint8_t>(data, size));
  return 0;
}
