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

// The payload type our offers give H.264.
inline constexpr uint8_t kH264PayloadType = 96;

// What our offer looked like, so the answer can be checked against it.
struct OfferShape {
  std::vector<std::string> kinds;  // m-line media in order: "application", "video"
  uint8_t h264_payload_type = kH264PayloadType;
};

// How the answer's video section takes our H.264 payload type. The one
// reading of it: the engine binds the RTP sender by it, and the agent picks
// the video path by it, so the two never disagree.
struct RemoteVideo {
  // Port not 0, our payload type kept (and, when mapped, mapped to H264),
  // not inactive.
  bool accepted = false;
  // Accepted and the peer receives: the section's direction, else the
  // session's, is recvonly or sendrecv (none at all counts as sendrecv).
  bool binds = false;
  // An fmtp line of our payload type with packetization-mode=1 and a High
  // profile-level-id (6400xx).
  bool high_profile_mode1 = false;
  bool nack = false;
  bool remb = false;
};

// The first video section of an answer (or any description), read as above;
// none when the text is no SDP or has no video section.
std::optional<RemoteVideo> read_answer_video(std::string_view sdp, uint8_t payload_type = kH264PayloadType);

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
