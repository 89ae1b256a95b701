// The remote description: an answer to one of our offer shapes, or an offer.
// The first byte picks which.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/webrtc_peer/h264_answer.h"
#include "rtc/sdp_answer.h"

using namespace kelvo::rtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick % 4) {
    case 0:
      (void)parse_offer(text);
      break;
    case 1:
      (void)parse_answer(text, OfferShape{{"application"}, 96});
      break;
    case 2:
      (void)parse_answer(text, OfferShape{{"application", "video"}, 96});
      break;
    default:
      (void)parse_answer(text, OfferShape{{"video", "application"}, 102});
      break;
  }
  (void)parse_fingerprint_hex(text);
  (void)kelvo::agent::pick_h264_fmtp(text);
  return 0;
}
