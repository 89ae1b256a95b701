#pragma once
// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried with PPID 50.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "rtc/types.h"

namespace kelvo::rtc::dcep {

inline constexpr uint8_t kOpen = 0x03;
inline constexpr uint8_t kAck = 0x02;

// Channel types; the 0x80 bit marks unordered delivery.
inline constexpr uint8_t kReliable = 0x00;
inline constexpr uint8_t kPartialRexmit = 0x01;
inline constexpr uint8_t kPartialTimed = 0x02;
inline constexpr uint8_t kUnorderedBit = 0x80;

struct Open {
  uint8_t channel_type = kReliable;
  uint16_t priority = 256;
  uint32_t reliability = 0;  // retransmit count or lifetime in ms
  std::string label;
  std::string protocol;
};

struct Ack {};

using Message = std::variant<Open, Ack>;

// Fails when the label or protocol does not fit its 16-bit length.
Result<std::vector<uint8_t>> encode_open(const Open& open);
std::vector<uint8_t> encode_ack();
Result<Message> decode(std::span<const uint8_t> bytes);

// The OPEN that announces a channel with these options. A lifetime wins over
// a retransmit limit when both are given.
Open open_for(const std::string& label, const DataChannelInit& init);
DataChannelInit init_from(const Open& open);

}  // namespace kelvo::rtc::dcep
