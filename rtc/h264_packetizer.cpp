#include "rtc/h264_packetizer.h"

#include <algorithm>
#include <cstring>

#include "rtc/byte_io.h"
#include "rtc/rtp.h"

namespace kelvo::rtc::h264 {

namespace {

// Position of the next 00 00 01 at or after `from`, or `size` when none.
size_t find_start_code(const uint8_t* p, size_t size, size_t from) {
  size_t i = from + 2;
  while (i < size) {
    const void* hit = std::memchr(p + i, 0x01, size - i);
    if (!hit) return size;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (p[i - 1] == 0 && p[i - 2] == 0) return i - 2;
    ++i;
  }
  return size;
}

Result<void> split_into(std::span<const uint8_t> stream, std::vector<std::span<const uint8_t>>& nals) {
  nals.clear();
  const uint8_t* p = stream.data();
  const size_t size = stream.size();
  size_t code = size < 3 ? size : find_start_code(p, size, 0);
  // Only leading_zero_8bits may precede the first start code.
  if (std::any_of(p, p + code, [](uint8_t b) { return b != 0; })) {
    return make_error("{} bytes of data before the first start code", code);
  }
  while (code < size) {
    const size_t begin = code + 3;
    code = find_start_code(p, size, begin);
    size_t end = code;
    // The zero before a 4-byte start code and trailing_zero_8bits belong to
    // no NAL unit; a NAL unit itself never ends in a zero byte.
    while (end > begin && p[end - 1] == 0) --end;
    if (end > begin) nals.emplace_back(p + begin, end - begin);
  }
  return success();
}

bool is_parameter_set(uint8_t header) {
  const uint8_t t = nal_type(header);
  return t == kNalSps || t == kNalPps;
}

}  // namespace

Result<std::vector<std::span<const uint8_t>>> split_annexb(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> nals;
  if (auto r = split_into(stream, nals); !r) return r.error();
  return nals;
}

Result<void> Packetizer::packetize(std::span<const uint8_t> access_unit, PacketList& out) {
  return run(access_unit, 0, out);
}

Result<void> Packetizer::packetize_rtp(std::span<const uint8_t> access_unit, const RtpStamp& stamp,
                                       PacketList& out) {
  if (auto r = run(access_unit, rtp::kFixedHeaderSize, out); !r) return r;
  const size_t n = out.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = i == 0 ? 0 : out.ends_[i - 1];
    rtp::write_basic_header(out.bytes_.data() + begin, i + 1 == n, stamp.payload_type,
                            static_cast<uint16_t>(stamp.sequence + i), stamp.timestamp, stamp.ssrc);
  }
  return success();
}

Result<void> Packetizer::run(std::span<const uint8_t> access_unit, size_t header_room,
                             PacketList& out) {
  out.clear();
  if (max_payload_ < 3) {
    return make_error("maximum payload of {} bytes cannot hold an FU-A fragment", max_payload_);
  }
  if (auto r = split_into(access_unit, nals_); !r) return r;
  for (auto nal : nals_) {
    const uint8_t t = nal_type(nal[0]);
    if (t == 0 || t >= kStapA) return make_error("NAL unit type {} cannot be sent in packetization mode 1", t);
  }

  out_ = &out;
  header_room_ = header_room;
  // Held parameter sets move out of the member so that the spans into them
  // stay valid while this call runs.
  std::vector<std::vector<uint8_t>> carried = std::move(held_);
  held_.clear();
  waiting_sets_.clear();
  for (const auto& ps : carried) waiting_sets_.emplace_back(ps);

  for (auto nal : nals_) {
    if (is_parameter_set(nal[0])) {
      queue_parameter_set(nal);
      continue;
    }
    for (auto ps : waiting_sets_) add(ps);
    waiting_sets_.clear();
    add(nal);
  }
  flush();
  for (auto ps : waiting_sets_) held_.emplace_back(ps.begin(), ps.end());
  waiting_sets_.clear();
  out_ = nullptr;
  return success();
}

void Packetizer::queue_parameter_set(std::span<const uint8_t> nal) {
  const bool repeated = std::any_of(waiting_sets_.begin(), waiting_sets_.end(), [&](auto ps) {
    return std::equal(ps.begin(), ps.end(), nal.begin(), nal.end());
  });
  if (repeated) return;
  // An encoder emitting parameter sets without pictures must not grow us.
  if (waiting_sets_.size() == kMaxHeldParameterSets) waiting_sets_.erase(waiting_sets_.begin());
  waiting_sets_.push_back(nal);
}

// Small NAL units gather into one STAP-A while they fit; a unit that does not
// fit sends what has gathered first, so order is kept.
void Packetizer::add(std::span<const uint8_t> nal) {
  if (nal.size() > max_payload_) {
    flush();
    fragment(nal);
    return;
  }
  if (!aggregate_.empty()) {
    const size_t with = (aggregate_size_ == 0 ? 1 + 2 + aggregate_[0].size() : aggregate_size_) + 2 + nal.size();
    if (with > max_payload_) {
      flush();
    } else {
      aggregate_size_ = with;
    }
  }
  aggregate_.push_back(nal);
}

void Packetizer::flush() {
  if (aggregate_.size() == 1) {
    std::memcpy(open_packet(aggregate_[0].size()), aggregate_[0].data(), aggregate_[0].size());
  } else if (aggregate_.size() > 1) {
    uint8_t* p = open_packet(aggregate_size_);
    uint8_t forbidden = 0, nri = 0;
    for (auto nal : aggregate_) {
      forbidden |= nal[0] & 0x80;
      nri = std::max<uint8_t>(nri, nal[0] & 0x60);
    }
    *p++ = static_cast<uint8_t>(forbidden | nri | kStapA);
    for (auto nal : aggregate_) {
      wire::put16(p, static_cast<uint16_t>(nal.size()));
      std::memcpy(p + 2, nal.data(), nal.size());
      p += 2 + nal.size();
    }
  }
  aggregate_.clear();
  aggregate_size_ = 0;
}

void Packetizer::fragment(std::span<const uint8_t> nal) {
  const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | kFuA);
  const uint8_t type = nal_type(nal[0]);
  const size_t chunk = max_payload_ - 2;
  // The NAL header is not sent: the FU indicator and header carry it.
  std::span<const uint8_t> rest = nal.subspan(1);
  bool first = true;
  while (!rest.empty()) {
    const size_t n = std::min(chunk, rest.size());
    const bool last = n == rest.size();
    uint8_t* p = open_packet(2 + n);
    p[0] = indicator;
    p[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
    std::memcpy(p + 2, rest.data(), n);
    rest = rest.subspan(n);
    first = false;
  }
}

uint8_t* Packetizer::open_packet(size_t payload_size) {
  auto& bytes = out_->bytes_;
  const size_t begin = bytes.size();
  bytes.resize(begin + header_room_ + payload_size);
  out_->ends_.push_back(bytes.size());
  return bytes.data() + begin + header_room_;
}

}  // namespace kelvo::rtc::h264
