#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/capture/monitor_video.h"
#include "agent/capture/rtcp_feedback.h"
#include "agent/capture/rtp_feedback.h"
#include "rtc/rtcp.h"

namespace kelvo::agent {
namespace {

namespace rtcp = rtc::rtcp;

// Parses a one-packet datagram built with the engine's builders, the way
// the session's RTCP reader receives it.
rtc::RtcpPacket parse_one(const std::vector<uint8_t>& bytes) {
  auto parsed = rtcp::parse(bytes);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message());
  EXPECT_EQ(parsed->size(), 1u);
  return parsed->front();
}

std::vector<uint8_t> rr_bytes(std::vector<uint8_t> losses) {
  rtcp::ReceiverReport rr{0x1111, {}};
  for (uint8_t l : losses) rr.reports.push_back({0x2222, l, 0, 0, 0, 0, 0});
  std::vector<uint8_t> out;
  rtcp::append_rr(out, rr);
  return out;
}

std::vector<uint8_t> remb_bytes(uint64_t bps) {
  std::vector<uint8_t> out;
  rtcp::append_remb(out, rtcp::Remb{0x1111, bps, {0x2222}});
  return out;
}

struct FeedbackCase {
  const char* name;
  std::vector<uint8_t> bytes;
  RtcpFeedbackTag tag;
  bool keyframe_flag;
  std::optional<uint32_t> stored_remb;
  std::optional<uint8_t> stored_loss;
};

std::vector<FeedbackCase> feedback_cases() {
  std::vector<uint8_t> pli, fir, nack, sr;
  rtcp::append_pli(pli, {0x1111, 0x2222});
  rtcp::append_fir(fir, {0x1111, {{0x2222, 3}}});
  rtcp::append_nack(nack, {0x1111, 0x2222, {10, 12}});
  rtcp::append_sr(sr, {0x3333, 1, 2, 3, 4, {{0x2222, 200, 0, 0, 0, 0, 0}}});
  return {
      {"pli", pli, RtcpFeedbackTag::Keyframe, true, {}, {}},
      {"fir", fir, RtcpFeedbackTag::Keyframe, true, {}, {}},
      {"remb", remb_bytes(3'000'000), RtcpFeedbackTag::Remb, false, 3'000'000u, {}},
      {"remb_saturates", remb_bytes(50'000'000'000ull), RtcpFeedbackTag::Remb, false, 4'294'967'295u, {}},
      {"remb_zero_ignored", remb_bytes(0), RtcpFeedbackTag::Other, false, {}, {}},
      {"rr_largest_loss", rr_bytes({3, 40, 7}), RtcpFeedbackTag::Loss, false, {}, uint8_t(40)},
      {"rr_without_blocks", rr_bytes({}), RtcpFeedbackTag::Other, false, {}, {}},
      // A sender report's blocks are not the viewer's receiver report.
      {"sr_with_blocks", sr, RtcpFeedbackTag::Other, false, {}, {}},
      {"nack", nack, RtcpFeedbackTag::Other, false, {}, {}},
  };
}

TEST(RtcpFeedback, EachPacketKindGetsItsTagAndRecord) {
  for (const FeedbackCase& c : feedback_cases()) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<MonitorVideoState>(kSoftwarePixelCap, false);
    auto reg = register_rtp_session(state, "session-a");
    std::atomic<bool> flag{false};
    RtcpFeedbackOutcome out = on_rtcp_feedback(parse_one(c.bytes), *state, "session-a", flag, 5000);
    EXPECT_EQ(out.tag, c.tag);
    EXPECT_EQ(flag.load(), c.keyframe_flag);
    RtpFeedback entry = state->rtp_feedback.with([](auto& m) { return m.at("session-a"); });
    if (c.stored_remb) {
      EXPECT_EQ(out.remb_bps, *c.stored_remb);
      EXPECT_EQ(entry.remb_bps, *c.stored_remb);
      EXPECT_EQ(entry.remb_at_ms, 5000u);
      EXPECT_EQ(entry.remb_seq, 1u);
    } else {
      EXPECT_EQ(entry.remb_at_ms, 0u);
    }
    if (c.stored_loss) {
      EXPECT_EQ(out.loss_q8, *c.stored_loss);
      EXPECT_EQ(entry.loss_q8, *c.stored_loss);
      EXPECT_EQ(entry.loss_seq, 1u);
    } else {
      EXPECT_EQ(entry.loss_at_ms, 0u);
    }
  }
}

TEST(RtcpFeedback, UnregisteredSessionGetsTagButChangesNothing) {
  auto state = std::make_shared<MonitorVideoState>(kSoftwarePixelCap, false);
  auto reg = register_rtp_session(state, "known");
  std::atomic<bool> flag{false};
  auto out = on_rtcp_feedback(parse_one(remb_bytes(1'000'000)), *state, "stranger", flag, 10);
  EXPECT_EQ(out.tag, RtcpFeedbackTag::Remb);
  EXPECT_EQ(out.remb_bps, 1'000'000u);
  EXPECT_EQ(state->remb_counter.load(), 0u);
  EXPECT_EQ(state->rtp_feedback.with([](auto& m) { return m.size(); }), 1u);
  EXPECT_EQ(state->rtp_feedback.with([](auto& m) { return m.at("known").remb_at_ms; }), 0u);
}

TEST(RtcpFeedback, SequencesRiseAcrossSessionsAndTimeZeroReadsAsOne) {
  auto state = std::make_shared<MonitorVideoState>(kSoftwarePixelCap, false);
  auto a = register_rtp_session(state, "a");
  auto b = register_rtp_session(state, "b");
  std::atomic<bool> flag{false};
  (void)on_rtcp_feedback(parse_one(remb_bytes(2'000'000)), *state, "a", flag, 0);
  (void)on_rtcp_feedback(parse_one(remb_bytes(1'500'000)), *state, "b", flag, 0);
  (void)on_rtcp_feedback(parse_one(rr_bytes({9})), *state, "b", flag, 0);
  auto map = state->rtp_feedback.get();
  EXPECT_EQ(map.at("a").remb_seq, 1u);
  EXPECT_EQ(map.at("b").remb_seq, 2u);
  EXPECT_EQ(map.at("b").loss_seq, 1u);
  EXPECT_EQ(map.at("a").remb_at_ms, 1u);
  // The snapshot the controller takes sees the lowest REMB with its sequence.
  FeedbackSnapshot s = feedback_snapshot(*state, 1);
  EXPECT_EQ(s.remb_bps, 1'500'000u);
  EXPECT_EQ(s.remb_seq, 2u);
  EXPECT_TRUE(s.all_fresh);
}

}  // namespace
}  // namespace kelvo::agent
