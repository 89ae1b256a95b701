// An encoder's Annex B stream split into NAL units; every unit must lie inside
// the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/h264_packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto units = kelvo::rtc::h264::split_annexb(std::span<const uint8_t>(data, size));
  if (!units) return 0;
  for (const auto& unit : *units) {
    if (!unit.empty() && (unit.data() < data || unit.data() + unit.size() > data + size)) abort();
  }
  return 0;
}
