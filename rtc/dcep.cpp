#include "rtc/dcep.h"

#include <algorithm>

namespace kelvo::rtc::dcep {
namespace {

constexpr size_t kOpenHeader = 12;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool known_type(uint8_t t) {
  switch (t & ~kUnorderedBit) {
    case kReliable:
    case kPartialRexmit:
    case kPartialTimed:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<uint8_t>> encode_open(const Open& open) {
  if (open.label.size() > 0xffff || open.protocol.size() > 0xffff)
    return make_error("data channel label or protocol longer than 65535 bytes");
  std::vector<uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kOpen);
  out.push_back(open.channel_type);
  put16(out, open.priority);
  put16(out, static_cast<uint16_t>(open.reliability >> 16));
  put16(out, static_cast<uint16_t>(open.reliability));
  put16(out, static_cast<uint16_t>(open.label.size()));
  put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<uint8_t> encode_ack() { return {kAck}; }

Result<Message> decode(std::span<const uint8_t> b) {
  if (b.empty()) return make_error("empty DCEP message");
  if (b[0] == kAck) {
    if (b.size() != 1) return make_error("DCEP ACK of {} bytes", b.size());
    return Message{Ack{}};
  }
  if (b[0] != kOpen) return make_error("unknown DCEP message type {}", b[0]);
  if (b.size() < kOpenHeader) return make_error("truncated DCEP OPEN ({} bytes)", b.size());
  Open o;
  o.channel_type = b[1];
  if (!known_type(o.channel_type)) return make_error("unknown DCEP channel type {:#04x}", o.channel_type);
  o.priority = get16(&b[2]);
  o.reliability = get32(&b[4]);
  const size_t label_len = get16(&b[8]);
  const size_t protocol_len = get16(&b[10]);
  if (b.size() != kOpenHeader + label_len + protocol_len)
    return make_error("DCEP OPEN lengths ({} + {}) do not match its size {}", label_len, protocol_len, b.size());
  const char* text = reinterpret_cast<const char*>(b.data() + kOpenHeader);
  o.label.assign(text, label_len);
  o.protocol.assign(text + label_len, protocol_len);
  return Message{std::move(o)};
}

Open open_for(const std::string& label, const DataChannelInit& init) {
  Open o;
  o.label = label;
  o.protocol = init.protocol;
  if (init.max_packet_life_time) {
    o.channel_type = kPartialTimed;
    o.reliability = *init.max_packet_life_time;
  } else if (init.max_retransmits) {
    o.channel_type = kPartialRexmit;
    o.reliability = *init.max_retransmits;
  }
  if (!init.ordered) o.channel_type |= kUnorderedBit;
  return o;
}

DataChannelInit init_from(const Open& open) {
  DataChannelInit init;
  init.ordered = (open.channel_type & kUnorderedBit) == 0;
  init.protocol = open.protocol;
  const uint16_t value = static_cast<uint16_t>(std::min<uint32_t>(open.reliability, 0xffff));
  switch (open.channel_type & ~kUnorderedBit) {
    case kPartialRexmit:
      init.max_retransmits = value;
      break;
    case kPartialTimed:
      init.max_packet_life_time = value;
      break;
    default:
      break;
  }
  return init;
}

}  // namespace kelvo::rtc::dcep
