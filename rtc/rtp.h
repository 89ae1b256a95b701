#pragma once
// RTP fixed header (RFC 3550 §5.1): reading untrusted bytes and writing
// packets. The engine only sends RTP; parsing serves the write path's checks
// and the tests' receiving side.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace kelvo::rtc::rtp {

inline constexpr size_t kFixedHeaderSize = 12;
inline constexpr size_t kMaxCsrcs = 15;

struct Header {
  bool marker = false;
  uint8_t payload_type = 0;  // 7 bits
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  // RFC 3550 §5.3.1 header extension; `extension_data` is a whole number of
  // 32-bit words.
  std::optional<uint16_t> extension_profile;
  std::vector<uint8_t> extension_data;

  bool operator==(const Header&) const = default;
};

// A parsed packet. `payload` points into the parsed buffer.
struct Packet {
  Header header;
  std::span<const uint8_t> payload;
  uint8_t padding_size = 0;  // 0 when the P bit is clear
  size_t header_size = 0;    // fixed header + CSRCs + extension
};

// Rejects anything that is not a well-formed version 2 packet: too short for
// its CSRC count or extension, padding count 0 or larger than the payload.
Result<Packet> parse(std::span<const uint8_t> bytes);

// Bytes the header takes on the wire.
size_t header_size(const Header& h);

// Writes the header into `out` (P bit set when padding_size > 0) and returns
// its size. Fails when `out` is too small or a field is out of range.
Result<size_t> write_header(const Header& h, std::span<uint8_t> out, uint8_t padding_size = 0);

// A whole packet: header, payload and `padding_size` bytes of padding whose
// last byte holds the count.
Result<std::vector<uint8_t>> serialize(const Header& h, std::span<const uint8_t> payload,
                                       uint8_t padding_size = 0);

// The fixed header of a plain packet (no CSRC, no extension, no padding),
// the form the forwarder hands to the sender.
void write_basic_header(uint8_t* out, bool marker, uint8_t payload_type, uint16_t sequence,
                        uint32_t timestamp, uint32_t ssrc);

// In-place edits for the sender, which keeps the caller's sequence number,
// timestamp and marker but stamps its own SSRC and payload type.
Result<void> set_ssrc_and_payload_type(std::span<uint8_t> packet, uint32_t ssrc,
                                       uint8_t payload_type);
std::optional<uint16_t> sequence_number(std::span<const uint8_t> packet);

}  // namespace kelvo::rtc::rtp
