#pragma once
// A protocol-2 upload chunk as a viewer sends it: flags (0x80, plus 1 on the
// last chunk), the offset big-endian, the payload's SHA-256, the payload.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/crypto.h"

namespace kelvo::test {

inline std::vector<uint8_t> p2_chunk(uint64_t offset, std::string_view payload, bool last, uint8_t flags = 0x80) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(flags | (last ? 1 : 0)));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  const auto digest = sha256(payload);
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kelvo::test
