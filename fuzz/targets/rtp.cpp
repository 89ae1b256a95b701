// An RTP packet; the payload view must stay inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = kelvo::rtc::rtp::parse(std::span<const uint8_t>(data, size));
  if (packet) {
    const auto payload = packet->payload;
    if (!payload.empty() && (payload.data() < data || payload.data() + payload.size() > data + size)) abort();
  }
  return 0;
}
