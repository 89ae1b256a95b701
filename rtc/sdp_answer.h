#pragma once
// Reads the remote description: the answer to our offer, or (for the
// engine's test-only answering side) a peer's offer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelvo::rtc::sdp {

using Fingerprint = std::array<uint8_t, 32>;  // sha-256 of the peer's certificate

enum class Setup { Active, Passive, ActPass };

// What our offer looked like, so the answer can be checked against it.
struct OfferShape {
  std::vector<std::string> kinds;  // m-line media in order: "application", "video"
  uint8_t h264_payload_type = 96;
};

struct RemoteVideo {
  bool accepted = false;  // port not 0, not inactive, our payload type kept
  bool binds = false;     // accepted and the peer receives (recvonly or sendrecv)
  bool nack = false;
  bool remb = false;
};

struct RemoteDescription {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::ActPass;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 65536;  // 0: no limit
  std::optional<RemoteVideo> video;
  size_t media_count = 0;
  std::vector<std::string> candidates;  // "candidate:..." lines of the transport section
  bool end_of_candidates = false;
};

Result<RemoteDescription> parse_answer(std::string_view sdp, const OfferShape& offer);
Result<RemoteDescription> parse_offer(std::string_view sdp);

// "AA:BB:..." (any case) to bytes; nullopt unless exactly 32 bytes.
std::optional<Fingerprint> parse_fingerprint_hex(std::string_view hex);
std::string format_fingerprint(const Fingerprint& fp);

}  // namespace kelvo::rtc::sdp
