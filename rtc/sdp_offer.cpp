#include "rtc/sdp_offer.h"

#include <fmt/format.h>

namespace kelvo::rtc::sdp {
namespace {

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

void transport(std::string& out, const std::string& ufrag, const std::string& pwd,
               const std::string& fingerprint, std::string_view setup) {
  line(out, "a=ice-ufrag:" + ufrag);
  line(out, "a=ice-pwd:" + pwd);
  line(out, "a=ice-options:trickle");
  line(out, "a=fingerprint:sha-256 " + fingerprint);
  line(out, fmt::format("a=setup:{}", setup));
}

}  // namespace

std::string write_offer(const OfferParams& p) {
  std::string out;
  out.reserve(1500);
  line(out, "v=0");
  line(out, fmt::format("o=- {} {} IN IP4 0.0.0.0", p.session_id, p.version));
  line(out, "s=-");
  line(out, "t=0 0");
  line(out, p.video ? "a=group:BUNDLE 0 1" : "a=group:BUNDLE 0");
  line(out, p.video ? "a=msid-semantic: WMS " + p.video->stream_id : std::string("a=msid-semantic: WMS"));

  line(out, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line(out, "c=IN IP4 0.0.0.0");
  transport(out, p.ice_ufrag, p.ice_pwd, p.fingerprint, "actpass");
  line(out, "a=mid:0");
  line(out, fmt::format("a=sctp-port:{}", p.sctp_port));
  line(out, fmt::format("a=max-message-size:{}", p.max_message_size));

  if (p.video) {
    const VideoOffer& v = *p.video;
    const unsigned pt = v.payload_type;
    line(out, fmt::format("m=video 9 UDP/TLS/RTP/SAVPF {}", pt));
    line(out, "c=IN IP4 0.0.0.0");
    line(out, "a=rtcp:9 IN IP4 0.0.0.0");
    transport(out, p.ice_ufrag, p.ice_pwd, p.fingerprint, "actpass");
    line(out, "a=mid:1");
    line(out, "a=sendonly");
    line(out, fmt::format("a=msid:{} {}", v.stream_id, v.track_id));
    line(out, "a=rtcp-mux");
    line(out, fmt::format("a=rtpmap:{} H264/90000", pt));
    line(out, fmt::format("a=rtcp-fb:{} nack", pt));
    line(out, fmt::format("a=rtcp-fb:{} nack pli", pt));
    line(out, fmt::format("a=rtcp-fb:{} ccm fir", pt));
    line(out, fmt::format("a=rtcp-fb:{} goog-remb", pt));
    line(out, fmt::format("a=fmtp:{} {}", pt, v.fmtp));
    line(out, fmt::format("a=ssrc:{} cname:{}", v.ssrc, v.cname));
    line(out, fmt::format("a=ssrc:{} msid:{} {}", v.ssrc, v.stream_id, v.track_id));
  }
  return out;
}

std::string write_answer(const AnswerParams& p) {
  std::string out;
  line(out, "v=0");
  line(out, fmt::format("o=- {} 1 IN IP4 0.0.0.0", p.session_id));
  line(out, "s=-");
  line(out, "t=0 0");
  const bool video = p.accept_video && p.media_count > 1;
  line(out, video ? "a=group:BUNDLE 0 1" : "a=group:BUNDLE 0");
  line(out, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line(out, "c=IN IP4 0.0.0.0");
  transport(out, p.ice_ufrag, p.ice_pwd, p.fingerprint, "active");
  line(out, "a=mid:0");
  line(out, fmt::format("a=sctp-port:{}", p.sctp_port));
  line(out, fmt::format("a=max-message-size:{}", p.max_message_size));
  for (size_t i = 1; i < p.media_count; ++i) {
    if (video && i == 1) {
      line(out, "m=video 9 UDP/TLS/RTP/SAVPF 96");
      line(out, "c=IN IP4 0.0.0.0");
      line(out, "a=mid:1");
      line(out, "a=recvonly");
      line(out, "a=rtcp-mux");
      line(out, "a=rtpmap:96 H264/90000");
      line(out, "a=rtcp-fb:96 nack");
      line(out, "a=rtcp-fb:96 nack pli");
      line(out, "a=rtcp-fb:96 goog-remb");
      continue;
    }
    line(out, "m=video 0 UDP/TLS/RTP/SAVPF 0");
    line(out, "c=IN IP4 0.0.0.0");
    line(out, fmt::format("a=mid:{}", i));
    line(out, "a=inactive");
  }
  return out;
}

}  // namespace kelvo::rtc::sdp
