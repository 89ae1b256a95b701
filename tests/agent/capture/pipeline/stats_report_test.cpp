#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/capture/monitor_video.h"
#include "agent/capture/session_stats.h"
#include "agent/capture/stats_report.h"
#include "common/json.h"

namespace kelvo::agent {
namespace {

using nlohmann::json;

struct Fixture {
  MonitorVideoState video{kSoftwarePixelCap, false};
  SessionStats session;
  json report(std::string_view transport = "sctp", uint64_t now_ms = 10'000) {
    return build_stats_report(video, session, transport, 3, now_ms);
  }
};

TEST(StatsReport, FreshRecordAndSessionOnTheWire) {
  Fixture f;
  EXPECT_EQ(to_wire(f.report("awaiting-answer", 1234)),
            R"({"atMs":1234,"auto":true,)"
            R"("capture":{"callbackDropped":0,"capturing":false,"dropped":0,"frames":0,"locked":false,"received":0},)"
            R"("conversion":{"attempts":0,"errors":0,"frames":0,"lastUs":0,"maxUs":0,"totalUs":0},)"
            R"("delivery":{"noKey":0,"received":0,"sent":0,"shed":0},)"
            R"("encode":{"attempts":0,"bytes":0,"empty":0,"errors":0,"frames":0,"keyframes":0,"lastUs":0,"maxUs":0,)"
            R"("totalUs":0},)"
            R"("network":{"carryBps":0,"cleanBps":0,"lossQ8":null,"rembBps":null},)"
            R"("profile":"balanced","seq":3,)"
            R"("t":"health",)"
            R"("target":{"bitrateBps":2500000,"fps":30,"tier":1,"tierName":"1080p"},)"
            R"("transport":"awaiting-answer","v":2})");
}

TEST(StatsReport, CountersLandUnderTheirKeys) {
  Fixture f;
  auto& v = f.video;
  v.capture_frames = 1;
  v.capture_received = 2;
  v.capture_dropped = 3;
  v.capture_callback_dropped = 4;
  v.conversion_frames = 5;
  v.conversion_errors = 6;
  v.conversion_total_us = 7;
  v.conversion_max_us = 8;
  v.conversion_last_us = 9;
  v.encode_attempts = 10;
  v.encode_frames = 11;
  v.encode_empty = 12;
  v.encode_errors = 13;
  v.encode_bytes = 14;
  v.encode_keyframes = 15;
  v.encode_total_us = 16;
  v.encode_max_us = 17;
  v.encode_last_us = 18;
  v.delivery_received = 19;
  v.delivery_sent = 20;
  v.delivery_shed = 21;
  v.delivery_no_key = 22;
  v.target_bitrate = 23;
  v.clean_bitrate = 24;
  v.encoder_bitrate_bps = 25;
  v.encoder_fps = 26;
  v.capturing = true;
  v.profile_index = 2;
  v.profile_auto = false;
  json r = f.report();
  EXPECT_EQ(r["capture"], json::parse(R"({"callbackDropped":4,"capturing":true,"dropped":3,"frames":1,)"
                                       R"("locked":false,"received":2})"));
  EXPECT_EQ(r["conversion"],
            json::parse(R"({"attempts":2,"errors":6,"frames":5,"lastUs":9,"maxUs":8,"totalUs":7})"));
  EXPECT_EQ(r["encode"], json::parse(R"({"attempts":10,"bytes":14,"empty":12,"errors":13,"frames":11,)"
                                      R"("keyframes":15,"lastUs":18,"maxUs":17,"totalUs":16})"));
  EXPECT_EQ(r["delivery"], json::parse(R"({"noKey":22,"received":19,"sent":20,"shed":21})"));
  EXPECT_EQ(r["network"]["carryBps"], 23);
  EXPECT_EQ(r["network"]["cleanBps"], 24);
  EXPECT_EQ(r["target"]["bitrateBps"], 25);
  EXPECT_EQ(r["target"]["fps"], 26);
  EXPECT_EQ(r["profile"], "smooth-motion");
  EXPECT_EQ(r["auto"], false);
}

TEST(StatsReport, SampleAge) {
  for (auto [last, expected] : std::vector<std::pair<uint64_t, std::optional<uint64_t>>>{
           {0, std::nullopt}, {9'000, 1'000}, {10'000, 0}, {12'000, 0}}) {
    Fixture f;
    f.video.last_frame_ms = last;
    json capture = f.report("sctp", 10'000)["capture"];
    if (expected) {
      EXPECT_EQ(capture["sampleAgeMs"], *expected) << last;
    } else {
      EXPECT_FALSE(capture.contains("sampleAgeMs")) << last;
    }
  }
}

TEST(StatsReport, EncoderBackendMembers) {
  struct Case {
    uint8_t backend;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{0, nullptr},
                                         {1, "Media Foundation (hardware)"},
                                         {2, "OpenH264 (software)"},
                                         {3, nullptr}}) {
    Fixture f;
    f.video.encoder_backend = c.backend;
    f.video.encoded_width = 1920;
    f.video.encoded_height = 1080;
    json encode = f.report()["encode"];
    if (c.name) {
      EXPECT_EQ(encode["backend"], c.name);
      EXPECT_EQ(encode["width"], 1920);
      EXPECT_EQ(encode["height"], 1080);
      EXPECT_EQ(encode.size(), 12u);
    } else {
      EXPECT_EQ(encode.size(), 9u) << int(c.backend);
    }
  }
}

TEST(StatsReport, ReceiverFeedbackLowestRembHighestLossFreshOnly) {
  Fixture f;
  const uint64_t now = 10'000;
  f.video.rtp_feedback.with([&](auto& map) {
    map["a"] = RtpFeedback{3'000'000, now - 100, 1, 10, now - 100, 1};
    map["b"] = RtpFeedback{1'200'000, now - 3'500, 2, 40, now, 2};
    map["stale"] = RtpFeedback{500'000, now - 3'501, 3, 200, now - 3'501, 3};
    map["never"] = RtpFeedback{};
  });
  json network = f.report("rtp", now)["network"];
  EXPECT_EQ(network["rembBps"], 1'200'000);
  EXPECT_EQ(network["lossQ8"], 40);

  // Every report older than 3,500 ms: nulls, still present.
  network = f.report("rtp", now + 5'000)["network"];
  EXPECT_TRUE(network["rembBps"].is_null());
  EXPECT_TRUE(network["lossQ8"].is_null());
}

TEST(StatsReport, TransportChoosesQueueAndBufferedBytes) {
  struct Case {
    const char* transport;
    bool rtp_active, sctp_active;
    const char* queue;  // nullptr: no "queue"
    bool buffered;      // "network"."bufferedBytes"
  };
  const std::vector<Case> cases{
      {"sctp", false, true, "sctp", true},
      {"sctp", true, false, nullptr, true},
      {"rtp", true, false, "rtp", false},
      {"probing-rtp", true, true, "rtp", false},
      {"awaiting-answer", true, false, "rtp", false},
      {"rtp", false, true, nullptr, false},
      {"SCTP", true, true, nullptr, false},
      {"", false, false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + (c.rtp_active ? " rtp" : "") + (c.sctp_active ? " sctp" : ""));
    Fixture f;
    f.video.sctp_buffered_bytes = 4096;
    f.session.rtp_active = c.rtp_active;
    f.session.sctp_active = c.sctp_active;
    f.session.sctp_queue_bytes = 1;
    f.session.sctp_queue_bytes_max = 2;
    f.session.sctp_broadcast_lag_frames = 3;
    f.session.sctp_pacer_wait_events = 4;
    f.session.sctp_pacer_wait_ms_total = 5;
    f.session.sctp_pacer_wait_ms_max = 6;
    f.session.rtp_queue_depth = 7;
    f.session.rtp_queue_depth_max = 8;
    f.session.rtp_broadcast_lag_frames = 9;
    f.session.rtp_overflow_events = 10;
    f.session.rtp_overflow_frames = 11;
    f.session.rtp_packetization_errors = 12;
    f.session.rtp_write_errors = 13;
    f.session.session_received = 14;
    f.session.session_sent = 15;
    f.session.session_shed = 16;
    f.session.session_no_key = 17;
    json r = f.report(c.transport);
    EXPECT_EQ(r["transport"], c.transport);
    if (!c.queue) {
      EXPECT_FALSE(r.contains("queue"));
    } else if (std::string(c.queue) == "sctp") {
      EXPECT_EQ(r["queue"], json::parse(R"({"broadcastLagFrames":3,"bufferedBytes":1,"bufferedBytesMax":2,)"
                                         R"("pacerWaitEvents":4,"pacerWaitMsMax":6,"pacerWaitMsTotal":5,)"
                                         R"("transport":"sctp"})"));
    } else {
      EXPECT_EQ(r["queue"], json::parse(R"({"broadcastLagFrames":9,"depth":7,"depthMax":8,"overflowEvents":10,)"
                                         R"("overflowFrames":11,"packetizationErrors":12,"transport":"rtp",)"
                                         R"("writeErrors":13})"));
    }
    if (c.rtp_active || c.sctp_active) {
      EXPECT_EQ(r["sessionDelivery"], json::parse(R"({"noKey":17,"received":14,"sent":15,"shed":16})"));
    } else {
      EXPECT_FALSE(r.contains("sessionDelivery"));
    }
    EXPECT_EQ(r["network"].contains("bufferedBytes"), c.buffered);
    if (c.buffered) {
      EXPECT_EQ(r["network"]["bufferedBytes"], 4096);
    }
  }
}

TEST(StatsReport, ReportedTierStaysWithinTheRange) {
  struct Case {
    uint64_t tier, floor, relief, ceiling;
    uint64_t expected;
    const char* name;
  };
  const std::vector<Case> cases{
      {3, 0, 0, 1, 1, "1080p"},   {0, 2, 1, 3, 1, "1080p"},   {0, 1, 5, 3, 0, "720p"},
      {2, 0, 0, 3, 2, "1440p"},   {3, 3, 0, 3, 3, "native"},
      // Never expected from the controller; reported without failing.
      {2, 3, 0, 1, 1, "1080p"},   {9, 0, 0, 9, 3, "native"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tier << " in [" << c.floor << "-" << c.relief << ", " << c.ceiling << "]");
    Fixture f;
    f.video.tier = c.tier;
    f.video.tier_floor = c.floor;
    f.video.tier_floor_relief = c.relief;
    f.video.tier_ceiling = c.ceiling;
    json target = f.report()["target"];
    EXPECT_EQ(target["tier"], c.expected);
    EXPECT_EQ(target["tierName"], c.name);
  }
}

TEST(StatsReport, ProfileNames) {
  for (auto [index, name] : std::vector<std::pair<uint8_t, const char*>>{
           {0, "balanced"}, {1, "crisp-text"}, {2, "smooth-motion"}, {3, "data-saver"}, {4, "balanced"}, {7, "balanced"}}) {
    Fixture f;
    f.video.profile_index = index;
    EXPECT_EQ(f.report()["profile"], name) << int(index);
  }
}

TEST(StatsReport, NetworkPathAndRtt) {
  for (auto [kind, path] : std::vector<std::pair<uint8_t, const char*>>{
           {0, nullptr}, {1, "lan"}, {2, "p2p"}, {3, "relay"}, {4, "other"}, {9, nullptr}}) {
    Fixture f;
    f.session.path_kind = kind;
    json network = f.report()["network"];
    if (path) {
      EXPECT_EQ(network["path"], path);
    } else {
      EXPECT_FALSE(network.contains("path")) << int(kind);
    }
  }
  Fixture f;
  f.session.rtt_ms = 42;
  EXPECT_FALSE(f.report()["network"].contains("rttMs"));
  f.session.has_rtt = true;
  EXPECT_EQ(f.report()["network"]["rttMs"], 42);
}

TEST(StatsReport, ViewerReportAndItsOptionalMembers) {
  Fixture f;
  f.session.view_sample_ms = 5;
  f.session.view_painted_fps = 24;
  f.session.view_decoded_fps = 25;
  EXPECT_FALSE(f.report().contains("view"));
  f.session.has_view = true;
  EXPECT_EQ(f.report()["view"], json::parse(R"({"decodedFps":25,"paintedFps":24,"sampleMs":5})"));
  f.session.view_paint_age_ms.set(7);
  f.session.view_transport_age_ms.set(0);
  f.session.view_decode_queue.set(2);
  EXPECT_EQ(f.report()["view"], json::parse(R"({"decodeQueue":2,"decodedFps":25,"paintAgeMs":7,"paintedFps":24,)"
                                            R"("sampleMs":5,"transportAgeMs":0})"));
  f.session.view_paint_age_ms.set(std::nullopt);
  EXPECT_FALSE(f.report()["view"].contains("paintAgeMs"));
}

}  // namespace
}  // namespace kelvo::agent
