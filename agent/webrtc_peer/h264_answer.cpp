#include "agent/webrtc_peer/h264_answer.h"

#include "rtc/sdp_answer.h"

namespace kelvo::agent {

bool pick_h264_fmtp(std::string_view sdp) {
  // The engine's own reading of the section, so the path picked here is the
  // one the RTP sender binds to.
  const std::optional<rtc::sdp::RemoteVideo> video = rtc::sdp::read_answer_video(sdp);
  return video && video->binds && video->high_profile_mode1;
}

}  // namespace kelvo::agent
