#pragma once
// EncodedFrame: one H.264 access unit in Annex-B form, published on a
// monitor's broadcast channel. The bytes are allocated once and shared by
// every subscriber.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelvo::agent {

// True when a NAL unit of type 5 (IDR slice) or 7 (sequence parameter set)
// follows a start code (00 00 01 or 00 00 00 01); the scan runs while at
// least 5 bytes remain. (header & 0x1D) == 5 matches exactly these types.
inline bool access_unit_is_keyframe(std::span<const uint8_t> au) {
  size_t i = 0;
  while (au.size() - i >= 5) {
    size_t header = 0;
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      header = i + 3;
    } else if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) {
      header = i + 4;
    } else {
      ++i;
      continue;
    }
    if ((au[header] & 0x1D) == 5) return true;
    i = header + 1;
  }
  return false;
}

struct EncodedFrame {
  std::shared_ptr<const std::vector<uint8_t>> data;
  bool keyframe = false;

  size_t size() const { return data ? data->size() : 0; }
  std::span<const uint8_t> bytes() const {
    return data ? std::span<const uint8_t>(*data) : std::span<const uint8_t>();
  }
};

// Takes the encoder's output buffer without copying it.
inline EncodedFrame make_encoded_frame(std::vector<uint8_t> access_unit) {
  bool key = access_unit_is_keyframe(access_unit);
  return EncodedFrame{std::make_shared<const std::vector<uint8_t>>(std::move(access_unit)), key};
}

}  // namespace kelvo::agent
