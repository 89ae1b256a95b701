#include "rtc/rtp.h"

#include <cstring>

#include "rtc/byte_io.h"

namespace kelvo::rtc::rtp {

using namespace wire;

Result<Packet> parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFixedHeaderSize) {
    return make_error("RTP packet of {} bytes is shorter than its fixed header", bytes.size());
  }
  const uint8_t* p = bytes.data();
  if ((p[0] >> 6) != 2) return make_error("RTP version {} is not 2", p[0] >> 6);
  const bool has_padding = p[0] & 0x20;
  const bool has_extension = p[0] & 0x10;
  const size_t csrc_count = p[0] & 0x0f;

  Packet out;
  Header& h = out.header;
  h.marker = p[1] & 0x80;
  h.payload_type = p[1] & 0x7f;
  h.sequence = get16(p + 2);
  h.timestamp = get32(p + 4);
  h.ssrc = get32(p + 8);

  size_t pos = kFixedHeaderSize;
  if (bytes.size() - pos < csrc_count * 4) {
    return make_error("RTP packet too short for its {} CSRCs", csrc_count);
  }
  h.csrcs.reserve(csrc_count);
  for (size_t i = 0; i < csrc_count; ++i, pos += 4) h.csrcs.push_back(get32(p + pos));

  if (has_extension) {
    if (bytes.size() - pos < 4) return make_error("RTP packet too short for its extension header");
    h.extension_profile = get16(p + pos);
    const size_t ext_len = size_t{get16(p + pos + 2)} * 4;
    pos += 4;
    if (bytes.size() - pos < ext_len) {
      return make_error("RTP extension of {} bytes runs past the packet", ext_len);
    }
    h.extension_data.assign(p + pos, p + pos + ext_len);
    pos += ext_len;
  }

  size_t end = bytes.size();
  if (has_padding) {
    const uint8_t count = p[end - 1];
    // The count includes itself, so 0 is invalid; padding never eats the header.
    if (count == 0 || count > end - pos) {
      return make_error("RTP padding count {} is invalid for a {}-byte payload", count, end - pos);
    }
    out.padding_size = count;
    end -= count;
  }
  out.header_size = pos;
  out.payload = bytes.subspan(pos, end - pos);
  return out;
}

size_t header_size(const Header& h) {
  size_t n = kFixedHeaderSize + h.csrcs.size() * 4;
  if (h.extension_profile) n += 4 + h.extension_data.size();
  return n;
}

Result<size_t> write_header(const Header& h, std::span<uint8_t> out, uint8_t padding_size) {
  if (h.payload_type > 0x7f) return make_error("RTP payload type {} is above 127", h.payload_type);
  if (h.csrcs.size() > kMaxCsrcs) return make_error("{} CSRCs exceed the limit of 15", h.csrcs.size());
  if (h.extension_profile &&
      (h.extension_data.size() % 4 != 0 || h.extension_data.size() / 4 > 0xffff)) {
    return make_error("RTP extension of {} bytes is not a whole number of words",
                      h.extension_data.size());
  }
  const size_t size = header_size(h);
  if (out.size() < size) return make_error("{} bytes do not hold a {}-byte RTP header", out.size(), size);

  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0x80 | (padding_size ? 0x20 : 0) | (h.extension_profile ? 0x10 : 0) |
                              h.csrcs.size());
  p[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | h.payload_type);
  put16(p + 2, h.sequence);
  put32(p + 4, h.timestamp);
  put32(p + 8, h.ssrc);
  size_t pos = kFixedHeaderSize;
  for (uint32_t c : h.csrcs) {
    put32(p + pos, c);
    pos += 4;
  }
  if (h.extension_profile) {
    put16(p + pos, *h.extension_profile);
    put16(p + pos + 2, static_cast<uint16_t>(h.extension_data.size() / 4));
    pos += 4;
    if (!h.extension_data.empty()) std::memcpy(p + pos, h.extension_data.data(), h.extension_data.size());
    pos += h.extension_data.size();
  }
  return pos;
}

Result<std::vector<uint8_t>> serialize(const Header& h, std::span<const uint8_t> payload,
                                       uint8_t padding_size) {
  std::vector<uint8_t> out(header_size(h) + payload.size() + padding_size);
  auto written = write_header(h, out, padding_size);
  if (!written) return written.error();
  if (!payload.empty()) std::memcpy(out.data() + *written, payload.data(), payload.size());
  if (padding_size) out.back() = padding_size;
  return out;
}

void write_basic_header(uint8_t* out, bool marker, uint8_t payload_type, uint16_t sequence,
                        uint32_t timestamp, uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f));
  put16(out + 2, sequence);
  put32(out + 4, timestamp);
  put32(out + 8, ssrc);
}

Result<void> set_ssrc_and_payload_type(std::span<uint8_t> packet, uint32_t ssrc,
                                       uint8_t payload_type) {
  if (packet.size() < kFixedHeaderSize || (packet[0] >> 6) != 2) {
    return make_error("not an RTP packet ({} bytes)", packet.size());
  }
  if (payload_type > 0x7f) return make_error("RTP payload type {} is above 127", payload_type);
  packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | payload_type);
  put32(packet.data() + 8, ssrc);
  return success();
}

std::optional<uint16_t> sequence_number(std::span<const uint8_t> packet) {
  if (packet.size() < kFixedHeaderSize || (packet[0] >> 6) != 2) return std::nullopt;
  return get16(packet.data() + 2);
}

}  // namespace kelvo::rtc::rtp
