#include "rtc/rtcp.h"

#include <algorithm>
#include <cstring>

#include "rtc/byte_io.h"

namespace kelvo::rtc::rtcp {

using namespace wire;

namespace {

constexpr uint8_t kSr = 200;
constexpr uint8_t kRr = 201;
constexpr uint8_t kSdes = 202;
constexpr uint8_t kRtpfb = 205;
constexpr uint8_t kPsfb = 206;
constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kFmtFir = 4;
constexpr uint8_t kFmtAfb = 15;
constexpr size_t kReportBlockSize = 24;
constexpr size_t kMaxReportBlocks = 31;
// The 16-bit length field (in words, minus one) bounds a packet to 65,536
// words; feedback has three words before its FCI.
constexpr size_t kMaxFciWords = 65536 - 3;

ReportBlock read_report_block(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = get32(p);
  b.fraction_lost = p[4];
  // 24-bit two's complement: duplicates can make the count negative.
  const uint32_t raw = get24(p + 5);
  b.cumulative_lost = static_cast<int32_t>(raw & 0x800000 ? raw | 0xff000000u : raw);
  b.highest_sequence = get32(p + 8);
  b.jitter = get32(p + 12);
  b.last_sr = get32(p + 16);
  b.delay_since_last_sr = get32(p + 20);
  return b;
}

Result<std::vector<ReportBlock>> read_report_blocks(std::span<const uint8_t> body, size_t offset,
                                                    size_t count, const char* what) {
  if (body.size() < offset + count * kReportBlockSize) {
    return make_error("RTCP {} of {} bytes is too short for {} report blocks", what, body.size(),
                      count);
  }
  std::vector<ReportBlock> blocks;
  blocks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    blocks.push_back(read_report_block(body.data() + offset + i * kReportBlockSize));
  }
  return blocks;
}

uint64_t remb_bitrate(uint32_t mantissa, unsigned exponent) {
  if (mantissa == 0) return 0;
  if (exponent >= 64 || mantissa > (UINT64_MAX >> exponent)) return UINT64_MAX;
  return uint64_t{mantissa} << exponent;
}

// Parses the body (after the common header, padding removed) of one packet
// and appends what it holds to `out`; unknown kinds add nothing.
Result<void> parse_one(uint8_t pt, uint8_t count, std::span<const uint8_t> body,
                       std::vector<Packet>& out) {
  const uint8_t* p = body.data();
  switch (pt) {
    case kSr: {
      if (body.size() < 24) return make_error("RTCP SR body of {} bytes is too short", body.size());
      SenderReport sr;
      sr.ssrc = get32(p);
      sr.ntp_time = uint64_t{get32(p + 4)} << 32 | get32(p + 8);
      sr.rtp_timestamp = get32(p + 12);
      sr.packet_count = get32(p + 16);
      sr.octet_count = get32(p + 20);
      auto blocks = read_report_blocks(body, 24, count, "SR");
      if (!blocks) return blocks.error();
      sr.reports = std::move(*blocks);
      out.emplace_back(std::move(sr));
      return success();
    }
    case kRr: {
      if (body.size() < 4) return make_error("RTCP RR body of {} bytes is too short", body.size());
      ReceiverReport rr;
      rr.ssrc = get32(p);
      auto blocks = read_report_blocks(body, 4, count, "RR");
      if (!blocks) return blocks.error();
      rr.reports = std::move(*blocks);
      out.emplace_back(std::move(rr));
      return success();
    }
    case kRtpfb:
    case kPsfb:
      break;
    default:
      return success();
  }

  // Feedback (RFC 4585 §6.1): sender SSRC, media SSRC, then the FCI.
  if (body.size() < 8) return make_error("RTCP feedback body of {} bytes is too short", body.size());
  const uint32_t sender = get32(p);
  const uint32_t media = get32(p + 4);
  const std::span<const uint8_t> fci = body.subspan(8);
  const uint8_t* f = fci.data();

  if (pt == kRtpfb) {
    if (count != kFmtNack) return success();
    if (fci.empty() || fci.size() % 4 != 0) {
      return make_error("RTCP NACK with {} bytes of FCI", fci.size());
    }
    Nack nack{sender, media, {}};
    for (size_t i = 0; i < fci.size(); i += 4) {
      const uint16_t pid = get16(f + i);
      const uint16_t blp = get16(f + i + 2);
      nack.sequence_numbers.push_back(pid);
      for (unsigned bit = 0; bit < 16; ++bit) {
        if (blp & (1u << bit)) nack.sequence_numbers.push_back(static_cast<uint16_t>(pid + bit + 1));
      }
    }
    out.emplace_back(std::move(nack));
    return success();
  }

  switch (count) {
    case kFmtPli:
      out.emplace_back(PictureLossIndication{sender, media});
      return success();
    case kFmtFir: {
      if (fci.empty() || fci.size() % 8 != 0) {
        return make_error("RTCP FIR with {} bytes of FCI", fci.size());
      }
      FullIntraRequest fir{sender, {}};
      for (size_t i = 0; i < fci.size(); i += 8) fir.entries.push_back({get32(f + i), f[i + 4]});
      out.emplace_back(std::move(fir));
      return success();
    }
    case kFmtAfb: {
      // Application-layer feedback other than REMB is not ours to read.
      if (fci.size() < 8 || std::memcmp(f, "REMB", 4) != 0) return success();
      const size_t num = f[4];
      if (fci.size() < 8 + num * 4) {
        return make_error("RTCP REMB lists {} SSRCs in {} bytes", num, fci.size());
      }
      Remb remb{sender, 0, {}};
      const unsigned exponent = f[5] >> 2;
      const uint32_t mantissa = static_cast<uint32_t>(f[5] & 0x03) << 16 | get16(f + 6);
      remb.bitrate = remb_bitrate(mantissa, exponent);
      for (size_t i = 0; i < num; ++i) remb.ssrcs.push_back(get32(f + 8 + i * 4));
      out.emplace_back(std::move(remb));
      return success();
    }
    default:
      return success();
  }
}

// Builders: the common header is written first with a zero length, which
// finish() fills in once the body (padded to 32 bits) is complete.
size_t begin(std::vector<uint8_t>& out, uint8_t count, uint8_t pt) {
  const size_t start = out.size();
  out.insert(out.end(), {static_cast<uint8_t>(0x80 | (count & 0x1f)), pt, 0, 0});
  return start;
}

void finish(std::vector<uint8_t>& out, size_t start) {
  while ((out.size() - start) % 4) out.push_back(0);
  put16(out.data() + start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

void push32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  out.insert(out.end(), b, b + 4);
}

void push_report_blocks(std::vector<uint8_t>& out, const std::vector<ReportBlock>& blocks,
                        size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const ReportBlock& b = blocks[i];
    push32(out, b.ssrc);
    const uint32_t lost = static_cast<uint32_t>(std::clamp(b.cumulative_lost, -0x800000, 0x7fffff));
    push32(out, uint32_t{b.fraction_lost} << 24 | (lost & 0xffffff));
    push32(out, b.highest_sequence);
    push32(out, b.jitter);
    push32(out, b.last_sr);
    push32(out, b.delay_since_last_sr);
  }
}

}  // namespace

bool looks_like_rtcp(std::span<const uint8_t> datagram) {
  return datagram.size() >= 4 && (datagram[0] >> 6) == 2 && datagram[1] >= 192 && datagram[1] <= 223;
}

Result<std::vector<Packet>> parse(std::span<const uint8_t> datagram) {
  std::vector<Packet> out;
  if (datagram.empty()) return make_error("empty RTCP datagram");
  size_t pos = 0;
  while (pos < datagram.size()) {
    const size_t left = datagram.size() - pos;
    if (left < 4) return make_error("{} stray bytes after the last RTCP packet", left);
    const uint8_t* h = datagram.data() + pos;
    if ((h[0] >> 6) != 2) return make_error("RTCP version {} is not 2", h[0] >> 6);
    const size_t length = (size_t{get16(h + 2)} + 1) * 4;
    if (length > left) {
      return make_error("RTCP packet of {} bytes runs past the datagram ({} bytes left)", length, left);
    }
    std::span<const uint8_t> body = datagram.subspan(pos + 4, length - 4);
    if (h[0] & 0x20) {
      const uint8_t padding = body.empty() ? 0 : body.back();
      if (padding == 0 || padding > body.size()) {
        return make_error("RTCP padding count {} is invalid for a {}-byte body", padding, body.size());
      }
      body = body.first(body.size() - padding);
    }
    if (auto r = parse_one(h[1], h[0] & 0x1f, body, out); !r) {
      return r.error().context(fmt::format("RTCP packet type {} at offset {}", h[1], pos));
    }
    pos += length;
  }
  return out;
}

void append_sr(std::vector<uint8_t>& out, const SenderReport& sr) {
  const size_t n = std::min(sr.reports.size(), kMaxReportBlocks);
  const size_t start = begin(out, static_cast<uint8_t>(n), kSr);
  push32(out, sr.ssrc);
  push32(out, static_cast<uint32_t>(sr.ntp_time >> 32));
  push32(out, static_cast<uint32_t>(sr.ntp_time));
  push32(out, sr.rtp_timestamp);
  push32(out, sr.packet_count);
  push32(out, sr.octet_count);
  push_report_blocks(out, sr.reports, n);
  finish(out, start);
}

void append_rr(std::vector<uint8_t>& out, const ReceiverReport& rr) {
  const size_t n = std::min(rr.reports.size(), kMaxReportBlocks);
  const size_t start = begin(out, static_cast<uint8_t>(n), kRr);
  push32(out, rr.ssrc);
  push_report_blocks(out, rr.reports, n);
  finish(out, start);
}

void append_sdes_cname(std::vector<uint8_t>& out, uint32_t ssrc, std::string_view cname) {
  const size_t len = std::min<size_t>(cname.size(), 255);
  const size_t start = begin(out, 1, kSdes);
  push32(out, ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(len));
  // The item list ends with at least one null octet, then pads to 32 bits.
  out.push_back(0);
  finish(out, start);
}

void append_pli(std::vector<uint8_t>& out, const PictureLossIndication& pli) {
  const size_t start = begin(out, kFmtPli, kPsfb);
  push32(out, pli.sender_ssrc);
  push32(out, pli.media_ssrc);
  finish(out, start);
}

void append_fir(std::vector<uint8_t>& out, const FullIntraRequest& fir) {
  const size_t start = begin(out, kFmtFir, kPsfb);
  push32(out, fir.sender_ssrc);
  push32(out, 0);  // media SSRC is unused for FIR (RFC 5104 §4.3.1.2)
  const size_t n = std::min(fir.entries.size(), kMaxFciWords / 2);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = fir.entries[i];
    push32(out, e.ssrc);
    push32(out, uint32_t{e.sequence} << 24);
  }
  finish(out, start);
}

void append_nack(std::vector<uint8_t>& out, const Nack& nack) {
  const size_t start = begin(out, kFmtNack, kRtpfb);
  push32(out, nack.sender_ssrc);
  push32(out, nack.media_ssrc);
  const auto& seqs = nack.sequence_numbers;
  size_t pairs = 0;
  for (size_t i = 0; i < seqs.size() && pairs < kMaxFciWords; ++pairs) {
    const uint16_t pid = seqs[i++];
    uint16_t blp = 0;
    // Following numbers within 16 of the PID go into its bitmask.
    while (i < seqs.size()) {
      const uint16_t d = static_cast<uint16_t>(seqs[i] - pid);
      if (d < 1 || d > 16) break;
      blp = static_cast<uint16_t>(blp | 1u << (d - 1));
      ++i;
    }
    push32(out, uint32_t{pid} << 16 | blp);
  }
  finish(out, start);
}

void append_remb(std::vector<uint8_t>& out, const Remb& remb) {
  const size_t n = std::min<size_t>(remb.ssrcs.size(), 255);
  unsigned exponent = 0;
  uint64_t mantissa = remb.bitrate;
  while (mantissa >= (1u << 18)) {
    mantissa >>= 1;
    ++exponent;
  }
  const size_t start = begin(out, kFmtAfb, kPsfb);
  push32(out, remb.sender_ssrc);
  push32(out, 0);
  out.insert(out.end(), {'R', 'E', 'M', 'B'});
  push32(out, static_cast<uint32_t>(n) << 24 | exponent << 18 | static_cast<uint32_t>(mantissa));
  for (size_t i = 0; i < n; ++i) push32(out, remb.ssrcs[i]);
  finish(out, start);
}

std::vector<uint8_t> build_sr(const SenderReport& sr) {
  std::vector<uint8_t> out;
  append_sr(out, sr);
  return out;
}

uint64_t ntp_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  constexpr uint64_t kUnixToNtp = 2'208'988'800ull;  // seconds from 1900 to 1970
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto secs = duration_cast<seconds>(since_epoch);
  const uint64_t nanos = static_cast<uint64_t>((since_epoch - secs).count());
  const uint64_t fraction = (nanos << 32) / 1'000'000'000ull;
  return (static_cast<uint64_t>(secs.count()) + kUnixToNtp) << 32 | fraction;
}

}  // namespace kelvo::rtc::rtcp
