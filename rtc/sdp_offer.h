#pragma once
// Writes the SDP offer this engine sends: application section first (it
// carries the BUNDLE transport), an optional sendonly H.264 video second.

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::rtc::sdp {

struct VideoOffer {
  uint8_t payload_type = 96;
  std::string fmtp;
  uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id = "kelvo";
  std::string track_id = "video";
};

struct OfferParams {
  uint64_t session_id = 0;  // 62-bit random, fixed for the connection
  uint64_t version = 1;     // +1 on every new offer
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // sha-256, "AA:BB:..." upper case
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 0;  // what we accept
  std::optional<VideoOffer> video;
};

std::string write_offer(const OfferParams& p);

// The answer of the engine's test-only answering side: the application
// section accepted with setup:active, every other section rejected.
struct AnswerParams {
  uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 0;
  size_t media_count = 1;  // sections of the offer; section 0 is the application
  // Test-only receiving side: take the video section (PT 96, recvonly)
  // instead of rejecting it.
  bool accept_video = false;
};

std::string write_answer(const AnswerParams& p);

}  // namespace kelvo::rtc::sdp
