#pragma once
// RTCP from the viewer (RFC 3550, 4585, 5104 and REMB) and the few packets
// the sender builds. Input is untrusted: every length is checked and a
// malformed compound packet is rejected whole, as RFC 3550 A.2 asks.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace kelvo::rtc::rtcp {

// RFC 3550 §6.4.1 report block.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;       // x/256
  int32_t cumulative_lost = 0;     // 24-bit signed on the wire
  uint32_t highest_sequence = 0;   // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // NTP 32.32 fixed point
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

// PSFB FMT 1 (RFC 4585 §6.3.1).
struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

// PSFB FMT 4 (RFC 5104 §4.3.1).
struct FullIntraRequest {
  struct Entry {
    uint32_t ssrc = 0;
    uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// RTPFB FMT 1 (RFC 4585 §6.2.1), each PID + BLP pair expanded in order.
struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequence_numbers;
  bool operator==(const Nack&) const = default;
};

// PSFB FMT 15 with the "REMB" identifier: mantissa << exponent bits per
// second, saturated at the top of uint64.
struct Remb {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate = 0;
  std::vector<uint32_t> ssrcs;
  bool operator==(const Remb&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, PictureLossIndication,
                            FullIntraRequest, Nack, Remb>;

// Parses one RTCP datagram (compound or not). Packet types and feedback
// formats the engine does not use (SDES, BYE, APP, other FMTs) are skipped;
// a packet whose framing or body is malformed fails the whole datagram.
Result<std::vector<Packet>> parse(std::span<const uint8_t> datagram);

// RTCP is told apart from RTP by its packet type (RFC 5761 §4).
bool looks_like_rtcp(std::span<const uint8_t> datagram);

// Builders. Each appends one RTCP packet to `out`, so a compound packet is
// several calls on one buffer. Lists longer than a packet can carry (31
// report blocks, 255 REMB SSRCs, what the 16-bit length allows) are cut.
void append_sr(std::vector<uint8_t>& out, const SenderReport& sr);
void append_rr(std::vector<uint8_t>& out, const ReceiverReport& rr);
void append_sdes_cname(std::vector<uint8_t>& out, uint32_t ssrc, std::string_view cname);
void append_pli(std::vector<uint8_t>& out, const PictureLossIndication& pli);
void append_fir(std::vector<uint8_t>& out, const FullIntraRequest& fir);
void append_nack(std::vector<uint8_t>& out, const Nack& nack);
void append_remb(std::vector<uint8_t>& out, const Remb& remb);

// A sender report alone.
std::vector<uint8_t> build_sr(const SenderReport& sr);

// Wall-clock time as a 32.32 NTP timestamp (seconds since 1900).
uint64_t ntp_time(std::chrono::system_clock::time_point t);

}  // namespace kelvo::rtc::rtcp

namespace kelvo::rtc {
// What `RtpSender::read_rtcp` hands out.
using RtcpPacket = rtcp::Packet;
}  // namespace kelvo::rtc
