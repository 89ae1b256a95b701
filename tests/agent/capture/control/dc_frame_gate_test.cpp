#include <gtest/gtest.h>

#include <vector>

#include "agent/capture/dc_frame_gate.h"

namespace kelvo::agent {
namespace {

FrameGateInput frame(bool key, uint64_t buffered, uint64_t now_ms = 0, uint32_t carry = 0, uint32_t rtt = 0) {
  return {key, buffered, carry, rtt, now_ms};
}

TEST(DcFrameGate, DeltasWaitForTheFirstKeyframeThenFlow) {
  DcFrameGate gate(4000);
  auto d = gate.decide(frame(false, 0));
  EXPECT_EQ(d.action, FrameGateAction::WaitForKeyframe);
  EXPECT_EQ(d.flag, KeyframeFlagChoice::Connect);
  d = gate.decide(frame(true, 0));
  EXPECT_EQ(d.action, FrameGateAction::Send);
  EXPECT_TRUE(d.first_keyframe);
  EXPECT_EQ(gate.decide(frame(false, 0)).action, FrameGateAction::Send);
  // After a lag the next delta asks through the RTCP flag.
  gate.lost_sync();
  d = gate.decide(frame(false, 0));
  EXPECT_EQ(d.action, FrameGateAction::WaitForKeyframe);
  EXPECT_EQ(d.flag, KeyframeFlagChoice::Rtcp);
  d = gate.decide(frame(true, 0));
  EXPECT_EQ(d.action, FrameGateAction::Send);
  EXPECT_FALSE(d.first_keyframe);
}

TEST(DcFrameGate, ShedKeyframeHoldsBackDeltasUntilTheNextKeyframe) {
  DcFrameGate gate(4000);
  ASSERT_EQ(gate.decide(frame(true, 0)).action, FrameGateAction::Send);
  ASSERT_EQ(gate.decide(frame(true, 131'072)).action, FrameGateAction::Shed);
  EXPECT_FALSE(gate.synchronised());
  // The queue drained, but these deltas refer to the keyframe that never left.
  for (int i = 0; i < 3; ++i) {
    auto d = gate.decide(frame(false, 0));
    EXPECT_EQ(d.action, FrameGateAction::WaitForKeyframe);
    EXPECT_EQ(d.flag, KeyframeFlagChoice::Rtcp);
  }
  // Unsynchronised, a keyframe goes out however full the queue is.
  EXPECT_EQ(gate.decide(frame(true, 200'000)).action, FrameGateAction::Send);
  EXPECT_EQ(gate.decide(frame(false, 0)).action, FrameGateAction::Send);
}

TEST(DcFrameGate, DeltaShedThresholds) {
  struct Case {
    uint64_t buffered;
    uint32_t carry, rtt;
    FrameGateAction action;
  };
  // carry 1,000,000 and RTT 50: ⌊b × 8000 / carry⌋ − 50 > 400 from b = 56,375.
  for (const Case& c : std::vector<Case>{{56'374, 1'000'000, 50, FrameGateAction::Send},
                                         {56'375, 1'000'000, 50, FrameGateAction::Shed},
                                         {131'071, 0, 0, FrameGateAction::Send},
                                         {131'072, 0, 0, FrameGateAction::Shed}}) {
    SCOPED_TRACE(c.buffered);
    DcFrameGate gate(4000);
    ASSERT_EQ(gate.decide(frame(true, 0)).action, FrameGateAction::Send);
    EXPECT_EQ(gate.decide(frame(false, c.buffered, 0, c.carry, c.rtt)).action, c.action);
  }
}

TEST(DcFrameGate, RecoveryKeyframeAfterTwelveShedsOnceDrainedAtMostEveryFourSeconds) {
  DcFrameGate gate(4000);  // wired at 0: first request possible from 8 s
  ASSERT_EQ(gate.decide(frame(true, 0, 0)).action, FrameGateAction::Send);
  auto shed_run = [&](int n, uint64_t at) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(gate.decide(frame(false, 140'000, at)).action, FrameGateAction::Shed);
  };
  shed_run(11, 9000);
  EXPECT_FALSE(gate.decide(frame(false, 0, 9000)).request_recovery_keyframe);  // run of 11
  shed_run(12, 9000);
  EXPECT_FALSE(gate.decide(frame(false, 40'000, 9000)).request_recovery_keyframe);  // not drained (no carry)
  EXPECT_TRUE(gate.decide(frame(false, 0, 9000)).request_recovery_keyframe);
  shed_run(12, 10'000);
  EXPECT_FALSE(gate.decide(frame(false, 0, 12'999)).request_recovery_keyframe);  // inside 4 s
  EXPECT_TRUE(gate.decide(frame(false, 0, 13'000)).request_recovery_keyframe);
}

}  // namespace
}  // namespace kelvo::agent
