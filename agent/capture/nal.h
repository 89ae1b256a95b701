#pragma once
// NAL unit types in an Annex-B access unit.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvo::agent {

// True when a NAL unit of this type follows any start code (00 00 01 or
// 00 00 00 01) in the bytes. After a start code whose type byte was
// examined, the scan goes on behind that byte.
inline bool has_nal_type(std::span<const uint8_t> bytes, uint8_t type) {
  size_t i = 0;
  while (i + 3 < bytes.size()) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if ((bytes[i + 3] & 0x1f) == type) return true;
      i += 4;
    } else {
      ++i;
    }
  }
  return false;
}

inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;

}  // namespace kelvo::agent
