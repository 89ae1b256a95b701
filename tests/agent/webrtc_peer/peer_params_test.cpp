#include <gtest/gtest.h>

#include "rtc/sdp_answer.h"

#include <string>

#include "agent/webrtc_peer/channel_plan.h"
#include "agent/webrtc_peer/h264_answer.h"
#include "agent/webrtc_peer/peer_params.h"

namespace kelvo::agent {
namespace {

TEST(IceMuxPort, ParsesOnlyPlainUnsigned16BitNumbers) {
  struct Case {
    std::optional<std::string> value;
    uint16_t port;
  } cases[] = {
      {std::nullopt, 51820}, {"", 51820},    {"+", 51820},    {"-", 51820},    {"-1", 51820},  {"70000", 51820},
      {"80a", 51820},        {" 80", 51820}, {"+8080", 8080}, {"00080", 80},   {"0", 0},       {"65535", 65535},
      {"65536", 51820},      {"++1", 51820}, {"99999999999999999999", 51820},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_mux_port_from(c.value), c.port) << (c.value ? *c.value : "<unset>");
  }
}

TEST(IceServersFromJson, KeepsUsableEntriesInOrder) {
  auto value = nlohmann::json::parse(R"([
    {"urls": "stun:one.example:3478"},
    {"urls": ["turn:a.example", 5, "turns:b.example"], "username": "u", "credential": "c"},
    {"username": "only"},
    7,
    {"urls": [3]}
  ])");
  auto servers = ice_servers_from_json(value);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:one.example:3478"});
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[0].credential, "");
  EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"turn:a.example", "turns:b.example"}));
  EXPECT_EQ(servers[1].username, "u");
  EXPECT_EQ(servers[1].credential, "c");

  EXPECT_TRUE(ice_servers_from_json(nlohmann::json::object({{"urls", "stun:x"}})).empty());
  EXPECT_TRUE(ice_servers_from_json(nullptr).empty());
  // Non-text credentials are read as empty, not as an error.
  auto odd = ice_servers_from_json(nlohmann::json::parse(R"([{"urls":"stun:x","username":1,"credential":null}])"));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].username, "");
}

TEST(SessionShortId, CountsCharactersNotBytes) {
  EXPECT_EQ(session_short_id("abcde"), "abcde");
  EXPECT_EQ(session_short_id("0123456789"), "01234567");
  EXPECT_EQ(session_short_id(""), "");
  // "é" is two bytes and "😀" four: each still one of the eight.
  EXPECT_EQ(session_short_id("é1234567xyz"), "é1234567");
  EXPECT_EQ(session_short_id("ab😀defghij"), "ab😀defgh");
}

TEST(SessionIdIsSafe, RefusesBlankControlAndOverlong) {
  EXPECT_TRUE(session_id_is_safe("sess-123"));
  EXPECT_TRUE(session_id_is_safe(std::string(128, 'a')));
  EXPECT_TRUE(session_id_is_safe("é"));
  for (std::string bad : {std::string(), std::string("   "), std::string("a\nTQ_APPROVE x"), std::string("a\rb"),
                          std::string("a\x7f"), std::string(1, '\0'), std::string("a\xC2\x9B" "2J"),
                          std::string(129, 'a')}) {
    EXPECT_FALSE(session_id_is_safe(bad)) << bad.size();
  }
}

TEST(CandidateType, TakesTheWordAfterTyp) {
  EXPECT_EQ(candidate_type_of("candidate:1 1 udp 2122 10.0.0.1 5000 typ host generation 0"), "host");
  EXPECT_EQ(candidate_type_of("candidate:1 1 udp 2122 10.0.0.1 5000"), "?");
  EXPECT_EQ(candidate_type_of("candidate:1 1 udp 2122 10.0.0.1 5000 typ "), "");
}

std::string labels(std::string_view mode, CapabilitySet caps) {
  std::string out;
  for (const auto& channel : channel_plan(mode, caps)) out += (out.empty() ? "" : ",") + channel.label;
  return out;
}

TEST(ChannelPlan, OrderPerModeAndCapabilities) {
  CapabilitySet view_control{.view = true, .control = true};
  CapabilitySet all{.view = true, .control = true, .files = true, .audio = true};
  CapabilitySet view_only{.view = true};
  CapabilitySet files_only{.files = true, .printing = true};
  EXPECT_EQ(labels("full", view_control), "video,input,control");
  EXPECT_EQ(labels("full", all), "video,input,audio,control,files");
  EXPECT_EQ(labels("view", view_only), "video,control");
  EXPECT_EQ(labels("files", all), "files");
  EXPECT_EQ(labels("files", files_only), "files");

  for (const auto& channel : channel_plan("full", all)) {
    if (channel.label == "video") {
      EXPECT_FALSE(channel.init.ordered);
      EXPECT_EQ(channel.init.max_packet_life_time, 200);
      EXPECT_FALSE(channel.init.max_retransmits);
    } else {
      EXPECT_TRUE(channel.init.ordered) << channel.label;
      EXPECT_FALSE(channel.init.max_packet_life_time) << channel.label;
    }
  }
}

TEST(ModeAllowed, FilesNeedsFilesOtherModesNeedView) {
  EXPECT_TRUE(mode_allowed("files", {.files = true}));
  EXPECT_FALSE(mode_allowed("files", {.view = true}));
  EXPECT_FALSE(mode_allowed("", {.files = true}));
  EXPECT_TRUE(mode_allowed("", {.view = true}));
}

// A whole answer to an offer of data channels and our H.264 video (payload
// type 96), as the engine checks it too.
std::string answer(std::string video_lines, std::string session_lines = "") {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + session_lines +
         "a=group:BUNDLE 0 1\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:u1\r\na=ice-pwd:p1p1p1p1p1p1p1p1p1p1p1p1\r\na=fingerprint:sha-256 "
         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
         "a=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\n" +
         video_lines;
}

// The agent's choice of path and the engine's binding are one rule: an
// answer the agent probes is one the engine binds the sender for.
TEST(PickH264Fmtp, AcceptsWhatTheEngineBindsWhenHighProfileNonInterleaved) {
  const std::string m = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 H264/90000\r\n";
  const std::string high = "a=fmtp:96 packetization-mode=1;profile-level-id=640032\r\n";
  struct Case {
    std::string sdp;
    bool accepted;
    const char* what;
  } cases[] = {
      {answer(m + "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\r\n"), true,
       "high profile"},
      {answer(m + "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"), false, "baseline"},
      {answer(m + "a=fmtp:96 packetization-mode=0;profile-level-id=640032\r\n"), false, "mode 0"},
      {answer(m + "a=fmtp:96 PACKETIZATION-MODE = 1 ; Profile-Level-Id = 640032\r\n"), true, "caps and spaces"},
      {answer("m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:1\na=rtpmap:96 h264/90000\na=fmtp:96 packetization-mode=1;"
              "profile-level-id=64001f\n"),
       true, "lower-case encoding, LF only"},
      {answer(m + "a=fmtp:96 packetization-mode=1\r\na=fmtp:96 profile-level-id=640032\r\n"), false,
       "marks on two lines"},
      {answer(m + "a=fmtp:96 packetization-mode=1\r\n" + high), true, "second line qualifies"},
      {answer("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:1\r\na=rtpmap:102 H264/90000\r\n"
              "a=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n"),
       false, "another payload type: the sender never binds"},
      {answer("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n" + high), false,
       "our payload type mapped to VP8"},
      {answer("m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 H264/90000\r\n" + high), false,
       "port 0"},
      {answer(m + "a=sendonly\r\n" + high), false, "sendonly"},
      {answer(m + "a=inactive\r\n" + high), false, "inactive"},
      {answer(m + "a=recvonly\r\n" + high, "a=inactive\r\n"), true, "section overrides session"},
      {answer(m + high, "a=inactive\r\n"), false, "session inactive"},
      {answer(m + high, "a=sendonly\r\n"), false, "session sendonly"},
      {answer(m + "a=RECVONLY\r\n" + high, "a=inactive\r\n"), true, "direction in capitals"},
      {answer(m + "a=inactive:x\r\n" + high), true, "not a direction line"},
      {"not sdp at all", false, "not SDP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_h264_fmtp(c.sdp), c.accepted) << c.what;
    // Wherever the agent would probe, the engine binds.
    auto engine = rtc::sdp::parse_answer(c.sdp, rtc::sdp::OfferShape{{"application", "video"}});
    if (c.accepted) {
      ASSERT_TRUE(engine.ok()) << c.what << ": " << engine.error().message();
      ASSERT_TRUE(engine->video) << c.what;
      EXPECT_TRUE(engine->video->binds) << c.what;
    }
  }
}

}  // namespace
}  // namespace kelvo::agent
