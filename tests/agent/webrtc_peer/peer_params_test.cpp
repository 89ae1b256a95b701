#include <gtest/gtest.h>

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
                          std::string("a\x7f"), std::string(1, '\0'), std::string(129, 'a')}) {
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

std::string answer(std::string video_lines, std::string session_lines = "") {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n" + session_lines + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" +
         "a=rtpmap:111 opus/48000/2\r\n" + video_lines;
}

TEST(PickH264Fmtp, AcceptsOnlyReceivingHighProfileNonInterleaved) {
  const std::string m = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n";
  struct Case {
    std::string sdp;
    bool accepted;
    const char* what;
  } cases[] = {
      {answer(m + "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\r\n"), true,
       "high profile"},
      {answer(m + "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"), false, "baseline"},
      {answer(m + "a=fmtp:102 packetization-mode=0;profile-level-id=640032\r\n"), false, "mode 0"},
      {answer(m + "a=fmtp:102 PACKETIZATION-MODE = 1 ; Profile-Level-Id = 640032\r\n"), true, "caps and spaces"},
      {answer("m=video 9 UDP/TLS/RTP/SAVPF 102\na=rtpmap:102 h264/90000\na=fmtp:102 packetization-mode=1;"
              "profile-level-id=64001f\n"),
       true, "lower-case encoding, LF only"},
      {answer(m + "a=fmtp:102 packetization-mode=1\r\na=fmtp:102 profile-level-id=640032\r\n"), false,
       "marks on two lines"},
      {answer(m + "a=fmtp:102 packetization-mode=1\r\na=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n"),
       true, "second line qualifies"},
      {answer("m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 packetization-mode=1;"
              "profile-level-id=640032\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;"
              "profile-level-id=640032\r\n"),
       true, "VP8 passed over"},
      {answer("m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;"
              "profile-level-id=640032\r\n"),
       false, "port 0"},
      {answer("m=video 9/2 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;"
              "profile-level-id=640032\r\n"),
       true, "port 9/2"},
      {answer("m=video x UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;"
              "profile-level-id=640032\r\n"),
       false, "port not a number"},
      {answer(m + "a=sendonly\r\na=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n"), false, "sendonly"},
      {answer(m + "a=inactive\r\na=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n"), false, "inactive"},
      {answer(m + "a=recvonly\r\na=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n", "a=inactive\r\n"),
       true, "section overrides session"},
      {answer(m + "a=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n", "a=inactive\r\n"), false,
       "session inactive"},
      {answer(m + "a=inactive x\r\na=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n"), true,
       "not a direction line"},
      {answer("M=VIDEO 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;"
              "profile-level-id=640032\r\n"),
       false, "capital media line"},
      {answer("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=inactive\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 "
              "packetization-mode=1;profile-level-id=640032\r\n" +
              m + "a=fmtp:102 packetization-mode=1;profile-level-id=640032\r\n"),
       true, "later section qualifies"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_h264_fmtp(c.sdp), c.accepted) << c.what;
}

}  // namespace
}  // namespace kelvo::agent
