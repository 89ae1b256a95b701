#include <gtest/gtest.h>

#include "rtc/sdp_answer.h"
#include "rtc/sdp_offer.h"
#include "fixture.h"

namespace kelvo::rtc::sdp {
namespace {

using test::fixture;

const std::string kFp =
    "8F:2A:00:07:0E:15:1C:23:2A:31:38:3F:46:4D:54:5B:62:69:70:77:7E:85:8C:93:9A:A1:A8:AF:B6:BD:C4:CB";

OfferParams channels_offer() {
  OfferParams p;
  p.session_id = 1234567890123456789ull;
  p.version = 1;
  p.ice_ufrag = "Ab3x";
  p.ice_pwd = "q1w2e3r4t5y6u7i8o9p0as";
  p.fingerprint = kFp;
  p.max_message_size = 4194304;
  return p;
}

OfferParams track_offer() {
  OfferParams p = channels_offer();
  p.version = 7;
  p.sctp_port = 5001;
  VideoOffer v;
  v.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033";
  v.ssrc = 305419896;
  v.cname = "k3J9sLq0Wm2Xv8Tz";
  p.video = v;
  return p;
}

const OfferShape kTrackShape{{"application", "video"}, 96};

TEST(SdpOffer, MatchesGoldenOffers) {
  EXPECT_EQ(write_offer(channels_offer()), fixture("offer_channels.sdp"));
  EXPECT_EQ(write_offer(track_offer()), fixture("offer_track.sdp"));
}

TEST(SdpOffer, OurOfferReadsBackAsAnOffer) {
  auto d = parse_offer(write_offer(track_offer()));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ice_ufrag, "Ab3x");
  EXPECT_EQ(d->ice_pwd, "q1w2e3r4t5y6u7i8o9p0as");
  EXPECT_EQ(d->setup, Setup::ActPass);
  EXPECT_EQ(d->sctp_port, 5001);
  EXPECT_EQ(d->max_message_size, 4194304u);
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(format_fingerprint(d->fingerprints[0]), kFp);
  EXPECT_EQ(d->media_count, 2u);
}

TEST(SdpOffer, TestAnswerRejectsEverySectionButData) {
  AnswerParams a;
  a.ice_ufrag = "uF1x";
  a.ice_pwd = "0123456789abcdefghijkl";
  a.fingerprint = kFp;
  a.sctp_port = 5001;
  a.max_message_size = 65536;
  a.media_count = 2;
  auto d = parse_answer(write_answer(a), kTrackShape);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->setup, Setup::Active);
  EXPECT_EQ(d->sctp_port, 5001);
  ASSERT_TRUE(d->video);
  EXPECT_FALSE(d->video->accepted);
}

TEST(SdpAnswer, BrowserAnswer) {
  auto d = parse_answer(fixture("answer_browser.sdp"), kTrackShape);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ice_ufrag, "Zr9P");
  EXPECT_EQ(d->ice_pwd, "Hk2mN8bV4cX1zL7qW3eR5tY0");
  EXPECT_EQ(d->setup, Setup::Active);
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(format_fingerprint(d->fingerprints[0]), kFp);  // written in lower case
  EXPECT_EQ(d->sctp_port, 5000);
  EXPECT_EQ(d->max_message_size, 262144u);
  ASSERT_TRUE(d->video);
  EXPECT_TRUE(d->video->accepted);
  EXPECT_TRUE(d->video->binds);
  EXPECT_TRUE(d->video->nack);
  EXPECT_TRUE(d->video->remb);
  EXPECT_TRUE(d->candidates.empty());
}

TEST(SdpAnswer, BrowserRejectingVideoKeepsDataTransport) {
  auto d = parse_answer(fixture("answer_browser_video_rejected.sdp"), kTrackShape);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ice_ufrag, "Zr9P");  // the data section's, not the video's own
  ASSERT_TRUE(d->video);
  EXPECT_FALSE(d->video->accepted);
  EXPECT_FALSE(d->video->binds);
}

TEST(SdpAnswer, GStreamerAnswer) {
  auto d = parse_answer(fixture("answer_gstreamer.sdp"), kTrackShape);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ice_ufrag, "GwBfuTqnVXbR4y0fLs1xnX7mYc6P3fqN");
  EXPECT_EQ(d->max_message_size, 65536u);  // absent: the RFC 8841 default
  ASSERT_EQ(d->candidates.size(), 2u);
  EXPECT_EQ(d->candidates[0], "candidate:1 1 UDP 2015363327 127.0.0.1 40001 typ host");
  EXPECT_TRUE(d->end_of_candidates);
  ASSERT_TRUE(d->video);
  EXPECT_TRUE(d->video->binds);
  EXPECT_FALSE(d->video->nack);  // only "nack pli" came back
  EXPECT_FALSE(d->video->remb);
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  size_t p;
  while ((p = s.find(from)) != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

struct Variant {
  const char* name;
  std::string from;
  std::string to;
  bool ok;
  uint64_t max_message_size = 0;
  bool video_binds = false;
};

TEST(SdpAnswer, VariantsOfTheBrowserAnswer) {
  const std::vector<Variant> cases = {
      {"video port 0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 0 UDP/TLS/RTP/SAVPF 96", true, 262144, false},
      {"video inactive", "a=recvonly", "a=inactive", true, 262144, false},
      {"video without our PT", "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF 102", true, 262144,
       false},
      {"max-message-size 0 means no limit", "a=max-message-size:262144", "a=max-message-size:0", true, 0, true},
      {"max-message-size missing", "a=max-message-size:262144\r\n", "", true, 65536, true},
      {"setup actpass", "a=setup:active", "a=setup:actpass", false},
      {"setup missing", "a=setup:active\r\n", "", false},
      {"sha-1 fingerprint only", "a=fingerprint:sha-256", "a=fingerprint:sha-1", false},
      {"short fingerprint", ":c4:cb\r\n", "\r\n", false},
      {"BUNDLE names the second section", "a=group:BUNDLE 0 1", "a=group:BUNDLE 1", false},
      {"data section rejected", "m=application 9", "m=application 0", false},
      {"unknown mid", "a=mid:1", "a=mid:video", false},
      {"no credentials", "a=ice-pwd:Hk2mN8bV4cX1zL7qW3eR5tY0\r\n", "", false},
      {"bad max-message-size", "a=max-message-size:262144", "a=max-message-size:big", false},
  };
  const std::string base = fixture("answer_browser.sdp");
  for (const Variant& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = replace(base, c.from, c.to);
    ASSERT_NE(text, base);
    auto d = parse_answer(text, kTrackShape);
    ASSERT_EQ(d.ok(), c.ok) << (d.ok() ? "" : d.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(d->max_message_size, c.max_message_size);
    EXPECT_EQ(d->video->binds, c.video_binds);
  }
}

TEST(SdpAnswer, ShapeMustMatchTheOffer) {
  const std::string base = fixture("answer_browser.sdp");
  EXPECT_FALSE(parse_answer(base, OfferShape{{"application"}, 96}).ok());
  EXPECT_FALSE(parse_answer(base, OfferShape{{"video", "application"}, 96}).ok());
  EXPECT_FALSE(parse_answer("", kTrackShape).ok());
  EXPECT_FALSE(parse_answer("v=0\r\nthis is not sdp\r\n", kTrackShape).ok());
}

TEST(SdpFingerprint, HexForms) {
  EXPECT_TRUE(parse_fingerprint_hex(kFp));
  std::string lower = kFp;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  EXPECT_EQ(parse_fingerprint_hex(lower), parse_fingerprint_hex(kFp));
  for (const char* bad : {"", "8F", "8F:2A:", "GG:2A", "8F2A"}) EXPECT_FALSE(parse_fingerprint_hex(bad)) << bad;
  EXPECT_FALSE(parse_fingerprint_hex(kFp + ":00"));  // 33 bytes
}

}  // namespace
}  // namespace kelvo::rtc::sdp
