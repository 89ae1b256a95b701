#pragma once
// H.264 over RTP, RFC 6184 packetization mode 1: an Annex-B access unit
// becomes single NAL unit packets, STAP-A aggregates of small NAL units
// (parameter sets first of all) and FU-A fragments of large ones.
//
// The forwarder asks for payloads and writes the RTP header itself; the
// full-packet form serves tests and callers that have no header of their own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace kelvo::rtc::h264 {

// The forwarder's payload size: 1,200 bytes per RTP packet with the 12-byte
// header, before SRTP adds its trailer.
inline constexpr size_t kDefaultMaxPayload = 1188;

enum NalType : uint8_t {
  kNalIdrSlice = 5,
  kNalSps = 7,
  kNalPps = 8,
  kStapA = 24,
  kFuA = 28,
};

inline uint8_t nal_type(uint8_t header) { return header & 0x1f; }

// The NAL units of an Annex-B byte stream (3- or 4-byte start codes), with
// trailing zero bytes removed and empty units skipped. Fails when non-zero
// bytes come before the first start code.
Result<std::vector<std::span<const uint8_t>>> split_annexb(std::span<const uint8_t> stream);

// Packets of one access unit in one reusable buffer, so a forwarder
// packetizing frame after frame allocates nothing once warmed up.
class PacketList {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const uint8_t> operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  size_t total_bytes() const { return bytes_.size(); }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  friend class Packetizer;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> ends_;
};

// RTP header values for the full-packet form.
struct RtpStamp {
  uint16_t sequence = 0;  // of the first packet; the rest follow with wrap-around
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
};

class Packetizer {
 public:
  explicit Packetizer(size_t max_payload = kDefaultMaxPayload) : max_payload_(max_payload) {}

  // Payloads of one access unit, in order; the last one carries the end of
  // the access unit (the RTP marker goes on it). An access unit with no NAL
  // unit, or only parameter sets, gives no packet: parameter sets wait for
  // the next access unit's first other NAL unit and travel with it.
  // Fails, leaving `out` empty, on a malformed stream, a NAL unit type that
  // mode 1 cannot carry (0, 24-31), or a maximum payload below 3 bytes.
  Result<void> packetize(std::span<const uint8_t> access_unit, PacketList& out);

  // Whole RTP packets (version 2, no CSRC or extension), marker on the last.
  Result<void> packetize_rtp(std::span<const uint8_t> access_unit, const RtpStamp& stamp,
                             PacketList& out);

  size_t max_payload() const { return max_payload_; }

 private:
  static constexpr size_t kMaxHeldParameterSets = 8;

  Result<void> run(std::span<const uint8_t> access_unit, size_t header_room, PacketList& out);
  void add(std::span<const uint8_t> nal);
  void flush();
  void fragment(std::span<const uint8_t> nal);
  uint8_t* open_packet(size_t payload_size);
  void queue_parameter_set(std::span<const uint8_t> nal);

  size_t max_payload_;
  // Parameter sets of earlier access units not yet sent.
  std::vector<std::vector<uint8_t>> held_;

  // Per-call working state, kept to reuse its capacity.
  PacketList* out_ = nullptr;
  size_t header_room_ = 0;
  std::vector<std::span<const uint8_t>> nals_;
  std::vector<std::span<const uint8_t>> waiting_sets_;
  std::vector<std::span<const uint8_t>> aggregate_;
  size_t aggregate_size_ = 0;  // STAP-A payload size if `aggregate_` went out as one
};

}  // namespace kelvo::rtc::h264
