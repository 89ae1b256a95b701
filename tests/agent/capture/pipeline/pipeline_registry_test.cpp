#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/capture/delivery_accounting.h"
#include "agent/capture/encoded_frame.h"
#include "agent/capture/monitor_video.h"
#include "agent/capture/pipeline_registry.h"
#include "agent/capture/rtp_feedback.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/common/scratch.h"

namespace kelvo::agent {
namespace {

using test_support::ScopedEnv;

TEST(PipelineRegistry, ConcurrentFirstUseMakesOneRecordPerMonitor) {
  std::atomic<int> made{0};
  PipelineRegistry registry([&] {
    ++made;
    return std::make_shared<MonitorVideo>(kSoftwarePixelCap, false);
  });
  std::vector<std::shared_ptr<MonitorVideo>> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = registry.get_or_create(i % 2 == 0 ? 4 : 9); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 2);
  std::set<MonitorVideo*> distinct;
  for (size_t i = 0; i < seen.size(); ++i) {
    distinct.insert(seen[i].get());
    EXPECT_EQ(seen[i], seen[i % 2]) << i;
  }
  EXPECT_EQ(distinct.size(), 2u);
  auto listed = registry.snapshot();
  ASSERT_EQ(listed.size(), 2u);
  for (auto& [monitor, record] : listed) EXPECT_EQ(record, registry.get_or_create(monitor));
}

TEST(PipelineRegistry, ProcessRegistryKeepsOneRecordPerMonitor) {
  auto a = monitor_video_state(41);
  auto b = monitor_video_state(41);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, monitor_video_state(42));
  ASSERT_NE(pipeline_registry_if_created(), nullptr);
  a.reset();
  b.reset();
  // Dropping every outside reference does not remove it.
  auto again = monitor_video_state(41);
  again->state->encode_frames = 5;
  EXPECT_EQ(monitor_video_state(41)->state->encode_frames.load(), 5u);
}

TEST(MonitorVideo, FreshRecord) {
  MonitorVideo v(kSoftwarePixelCap, true);
  const MonitorVideoState& s = *v.state;
  EXPECT_EQ(v.receiver_count(), 0u);
  EXPECT_EQ(s.pixel_cap, 2'073'600u);
  EXPECT_TRUE(s.host_match.load());
  EXPECT_EQ(s.quality_mode.get(), "auto");
  EXPECT_EQ(s.profile_index.load(), 0);
  EXPECT_TRUE(s.profile_auto.load());
  EXPECT_EQ(s.encoder_bitrate_bps.load(), 2'500'000u);
  EXPECT_EQ(s.encoder_fps.load(), 30u);
  EXPECT_EQ(s.tier.load(), 1u);
  EXPECT_EQ(s.tier_floor.load(), 0u);
  EXPECT_EQ(s.tier_ceiling.load(), 3u);
  EXPECT_EQ(s.requested_resolution.get().phase, ResolutionPhase::None);
  EXPECT_EQ(s.window_queue_floor.load(), UINT64_MAX);
  EXPECT_FALSE(v.connect_keyframe->load());
  EXPECT_FALSE(v.rtcp_keyframe->load());
  EXPECT_FALSE(v.keyframe_request->load());
  EXPECT_FALSE(v.stall_refresh->load());
}

TEST(MonitorVideo, ViewersAreTheBroadcastsReceivers) {
  MonitorVideo v(kSoftwarePixelCap, false);
  EXPECT_EQ(v.frames_tx.send(make_encoded_frame({0, 0, 0, 1, 0x65, 1})), 0u);  // nobody listens
  {
    auto first = v.frames_tx.subscribe();
    auto second = v.frames_tx.subscribe();
    EXPECT_EQ(v.receiver_count(), 2u);
    EXPECT_EQ(v.frames_tx.send(make_encoded_frame({0, 0, 0, 1, 0x65, 1})), 2u);
    auto got = first.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value->keyframe);
  }
  EXPECT_EQ(v.receiver_count(), 0u);
}

TEST(MonitorVideo, ReceiverMoreThan64FramesBehindLags) {
  MonitorVideo v(kSoftwarePixelCap, false);
  auto rx = v.frames_tx.subscribe();
  for (int i = 0; i < 65; ++i) v.frames_tx.send(make_encoded_frame({0, 0, 1, 0x41, uint8_t(i)}));
  auto first = rx.try_recv();
  EXPECT_EQ(first.status, BroadcastRecv<EncodedFrame>::Status::Lagged);
  EXPECT_EQ(first.lagged, 1u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value->bytes().back(), 1);
}

TEST(MonitorVideo, PixelCapFromTheEnvironment) {
  struct Case {
    const char* hwenc;  // nullptr: unset
    bool probe_finds;
    bool probed;
    uint64_t cap;
  };
  for (const Case& c : std::vector<Case>{{nullptr, true, false, 2'073'600},
                                         {"", true, true, kNoPixelCap},
                                         {"1", false, true, 2'073'600},
                                         {"\xff", true, false, 2'073'600}}) {
    SCOPED_TRACE(c.hwenc ? c.hwenc : "(unset)");
    ScopedEnv env("TQ_WIN_HWENC", c.hwenc);
    int calls = 0;
    EXPECT_EQ(initial_pixel_cap([&] {
                ++calls;
                return c.probe_finds;
              }),
              c.cap);
    EXPECT_EQ(calls, c.probed ? 1 : 0);
  }
}

TEST(MonitorVideo, HostMatchWhenTheVariableIsSet) {
  ScopedEnv hw("TQ_WIN_HWENC", nullptr);
  {
    ScopedEnv env("TQ_HOST_MATCH", "");
    EXPECT_TRUE(make_monitor_video()->state->host_match.load());
  }
  ScopedEnv env("TQ_HOST_MATCH", nullptr);
  auto record = make_monitor_video();
  EXPECT_FALSE(record->state->host_match.load());
  EXPECT_EQ(record->state->pixel_cap, 2'073'600u);
}

TEST(RequestedResolution, StoreAndClear) {
  MonitorVideoState s(kSoftwarePixelCap, false);
  EXPECT_TRUE(store_requested_resolution(s, 2, 1280, 720));
  RequestedResolution r = s.requested_resolution.get();
  EXPECT_EQ(r.monitor, 2u);
  EXPECT_EQ(r.width, 1280u);
  EXPECT_EQ(r.height, 720u);
  EXPECT_EQ(r.phase, ResolutionPhase::Pending);
  EXPECT_EQ(s.reconfigure_epoch.load(), 1u);

  // A zero size turns a pending request into none and leaves the epoch.
  EXPECT_FALSE(store_requested_resolution(s, 2, 0, 720));
  EXPECT_EQ(s.requested_resolution.get().phase, ResolutionPhase::None);
  EXPECT_EQ(s.reconfigure_epoch.load(), 1u);

  // A manual size stays.
  s.requested_resolution.set({2, 1024, 768, ResolutionPhase::Manual});
  EXPECT_FALSE(store_requested_resolution(s, 2, 1920, 0));
  EXPECT_EQ(s.requested_resolution.get().phase, ResolutionPhase::Manual);
}

TEST(RequestedResolution, DropPreconnectSizeOnlyForAPendingSizeOfThatMonitor) {
  struct Case {
    ResolutionPhase phase;
    uint64_t stored_monitor;
    uint64_t asked_monitor;
    bool dropped;
  };
  for (const Case& c : std::vector<Case>{{ResolutionPhase::Pending, 3, 3, true},
                                         {ResolutionPhase::Pending, 3, 4, false},
                                         {ResolutionPhase::Manual, 3, 3, false},
                                         {ResolutionPhase::None, 3, 3, false}}) {
    SCOPED_TRACE(testing::Message() << int(c.phase) << " " << c.stored_monitor << " " << c.asked_monitor);
    test_support::LogCapture log;
    MonitorVideoState s(kSoftwarePixelCap, false);
    s.requested_resolution.set({c.stored_monitor, 1280, 720, c.phase});
    EXPECT_EQ(drop_preconnect_size(s, c.asked_monitor), c.dropped);
    EXPECT_EQ(s.requested_resolution.get().phase, c.dropped ? ResolutionPhase::None : c.phase);
    EXPECT_EQ(log.contains(fmt::format(
                  "monitor {}: dropped the pre-connect size of a session that never started", c.asked_monitor)),
              c.dropped);
  }
}

TEST(RtpSessions, RegistrationCountsEachKeyOnce) {
  auto video = std::make_shared<MonitorVideo>(kSoftwarePixelCap, false);
  auto& s = *video->state;
  {
    auto a = register_rtp_session(video->state, "session-a");
    auto a_again = register_rtp_session(video->state, "session-a");
    EXPECT_EQ(s.rtp_consumers.load(), 1u);
    auto b = register_rtp_session(video->state, "session-b");
    EXPECT_EQ(s.rtp_consumers.load(), 2u);
    a_again.release();  // removes the shared entry
    EXPECT_EQ(s.rtp_consumers.load(), 1u);
    EXPECT_EQ(s.rtp_feedback.with([](auto& m) { return m.count("session-a"); }), 0u);
    RtpSessionRegistration moved = std::move(b);
    EXPECT_EQ(s.rtp_consumers.load(), 1u);
  }  // a finds nothing to remove; moved removes b
  EXPECT_EQ(s.rtp_consumers.load(), 0u);
  EXPECT_TRUE(s.rtp_feedback.get().empty());

  unregister_rtp_session(s, "session-a");
  EXPECT_EQ(s.rtp_consumers.load(), 0u);
  // An entry without a count never takes the count below 0.
  s.rtp_feedback.with([](auto& m) { m["orphan"] = {}; });
  unregister_rtp_session(s, "orphan");
  EXPECT_EQ(s.rtp_consumers.load(), 0u);
}

TEST(RtpSessions, RegisteringAgainStartsFromAZeroedEntry) {
  MonitorVideo v(kSoftwarePixelCap, false);
  v.state->rtp_feedback.with([](auto& m) { m["s"] = RtpFeedback{900'000, 5, 1, 0, 0, 0}; });
  auto reg = register_rtp_session(v.state, "s");
  EXPECT_EQ(v.state->rtp_feedback.get().at("s").remb_bps, 0u);
  EXPECT_EQ(v.state->rtp_feedback.get().at("s").remb_at_ms, 0u);
  EXPECT_EQ(v.state->rtp_consumers.load(), 0u);  // the key was not new
}

TEST(RtpSessions, FeedbackSnapshot) {
  MonitorVideoState s(kSoftwarePixelCap, false);
  EXPECT_FALSE(feedback_snapshot(s, 10'000).all_fresh);
  s.rtp_feedback.with([](auto& m) {
    m["a"] = RtpFeedback{3'000'000, 9'000, 4, 3, 9'000, 7};
    m["b"] = RtpFeedback{2'000'000, 9'500, 5, 3, 9'500, 9};
    m["c"] = RtpFeedback{2'000'000, 9'900, 8, 1, 11'000, 2};  // a time after now is fresh
  });
  FeedbackSnapshot snap = feedback_snapshot(s, 10'000);
  EXPECT_TRUE(snap.has_remb);
  EXPECT_EQ(snap.remb_bps, 2'000'000u);
  EXPECT_EQ(snap.remb_seq, 8u);  // equal values: the larger sequence
  EXPECT_TRUE(snap.has_loss);
  EXPECT_EQ(snap.loss_q8, 3);
  EXPECT_EQ(snap.loss_seq, 9u);
  EXPECT_TRUE(snap.all_fresh);

  // "a" stale by 3,501 ms: not every entry is fresh any more.
  snap = feedback_snapshot(s, 12'501);
  EXPECT_FALSE(snap.all_fresh);
  EXPECT_EQ(snap.remb_bps, 2'000'000u);

  VideoTimings shorter;
  shorter.feedback_fresh_ms = 50;
  EXPECT_FALSE(feedback_snapshot(s, 10'000, shorter).has_remb);
}

TEST(DeliveryAccounting, FramesCountForMonitorWindowAndSession) {
  MonitorVideoState s(kSoftwarePixelCap, false);
  SessionStats one, two;
  for (int i = 0; i < 3; ++i) count_delivery(s, one, DeliveryEvent::Received);
  count_delivery(s, two, DeliveryEvent::Received);
  count_delivery(s, one, DeliveryEvent::Sent);
  count_delivery(s, two, DeliveryEvent::Shed);
  count_delivery(s, two, DeliveryEvent::NoKey);
  add_bytes_written(s, 1000);
  add_bytes_written(s, 500);
  add_bytes_shed(s, 300);
  note_send_queue(s, 700);
  note_send_queue(s, 200);
  note_send_queue(s, 400);
  EXPECT_EQ(s.sctp_buffered_bytes.load(), 400u);

  EXPECT_EQ(one.session_received.load(), 3u);
  EXPECT_EQ(two.session_received.load(), 1u);
  EXPECT_EQ(one.session_sent.load(), 1u);
  EXPECT_EQ(two.session_shed.load(), 1u);
  EXPECT_EQ(two.session_no_key.load(), 1u);

  DeliveryWindow w = take_delivery_window(s);
  EXPECT_EQ(w.received, 4u);
  EXPECT_EQ(w.sent, 1u);
  EXPECT_EQ(w.shed, 1u);
  EXPECT_EQ(w.no_key, 1u);
  EXPECT_EQ(w.bytes_written, 1500u);
  EXPECT_EQ(w.bytes_shed, 300u);
  EXPECT_EQ(w.queue_peak, 700u);
  EXPECT_EQ(w.queue_floor, 200u);

  // The next window starts empty (no queue reading: floor 0); totals stay.
  count_delivery(s, one, DeliveryEvent::Received);
  w = take_delivery_window(s);
  EXPECT_EQ(w.received, 1u);
  EXPECT_EQ(w.queue_peak, 0u);
  EXPECT_EQ(w.queue_floor, 0u);
  EXPECT_EQ(w.bytes_written, 0u);
  EXPECT_EQ(s.delivery_received.load(), 5u);
  EXPECT_EQ(s.delivery_sent.load(), 1u);
  EXPECT_EQ(s.delivery_shed.load(), 1u);
  EXPECT_EQ(s.delivery_no_key.load(), 1u);
  EXPECT_EQ(s.bytes_written_total.load(), 1500u);
}

TEST(DeliveryAccounting, KeyframeBurstRate) {
  MonitorVideoState s(kSoftwarePixelCap, false);
  add_bytes_written(s, 10'000);
  start_keyframe_measure(s, 4'000, 1'000'000);  // baseline 6,000
  EXPECT_EQ(s.keyframe_measure_baseline.load(), 6'000u);
  start_keyframe_measure(s, 0, 1'500'000);  // one is pending: unchanged
  EXPECT_EQ(s.keyframe_measure_baseline.load(), 6'000u);
  EXPECT_EQ(s.keyframe_measure_start_us.load(), 1'000'000u);

  EXPECT_EQ(complete_keyframe_measure(s, 0, 1'100'000), std::nullopt);  // no target yet
  add_bytes_written(s, 56'000);  // the keyframe's chunks
  set_keyframe_measure_target(s);
  EXPECT_EQ(s.keyframe_measure_target.load(), 66'000u);
  EXPECT_EQ(complete_keyframe_measure(s, 1, 1'100'000), std::nullopt);  // one byte still queued
  // 60,000 bytes in 0.5 s: 960,000 bit/s.
  EXPECT_EQ(complete_keyframe_measure(s, 0, 1'500'000), 960'000u);
  EXPECT_EQ(s.burst_peak_bps.load(), 960'000u);
  EXPECT_EQ(s.keyframe_measure_start_us.load(), 0u);

  // A faster burst saturates at 2^32 - 1 and raises the peak; a slower one
  // leaves it.
  start_keyframe_measure(s, 0, 2'000'000);
  add_bytes_written(s, 1'000'000);
  set_keyframe_measure_target(s);
  EXPECT_EQ(complete_keyframe_measure(s, 0, 2'000'001), 4'294'967'295u);
  start_keyframe_measure(s, 0, 3'000'000);
  add_bytes_written(s, 10);
  set_keyframe_measure_target(s);
  EXPECT_EQ(complete_keyframe_measure(s, 0, 4'000'000), 80u);
  EXPECT_EQ(s.burst_peak_bps.load(), 4'294'967'295u);

  // No time passed: rate 0; a start at time 0 is stored as 1.
  start_keyframe_measure(s, 0, 0);
  EXPECT_EQ(s.keyframe_measure_start_us.load(), 1u);
  add_bytes_written(s, 10);
  set_keyframe_measure_target(s);
  EXPECT_EQ(complete_keyframe_measure(s, 0, 1), 0u);
}

TEST(DeliveryOutcomeTest, NamesAndStarvationTotals) {
  EXPECT_EQ(fmt::format("starving [{}]", DeliveryOutcome::None), "starving [None]");
  EXPECT_EQ(fmt::format("{} {} {} {}", DeliveryOutcome::Shed, DeliveryOutcome::NoKey, DeliveryOutcome::Blocked,
                        DeliveryOutcome::Dark),
            "Shed NoKey Blocked Dark");
  MonitorVideoState s(kSoftwarePixelCap, false);
  for (auto o : {DeliveryOutcome::None, DeliveryOutcome::Shed, DeliveryOutcome::NoKey, DeliveryOutcome::NoKey,
                 DeliveryOutcome::Blocked, DeliveryOutcome::Dark}) {
    count_starving_window(s, o);
  }
  EXPECT_EQ(s.starving_shed.load(), 1u);
  EXPECT_EQ(s.starving_no_key.load(), 2u);
  EXPECT_EQ(s.starving_blocked.load(), 1u);
}

TEST(PaintReport, NoteThenTakeOnce) {
  MonitorVideoState s(kSoftwarePixelCap, false);
  s.viewer_painted_fps = 24;
  note_paint_report(s, 0);
  EXPECT_EQ(s.paint_report_at_ms.load(), 1u);
  EXPECT_EQ(take_paint_report(s), std::make_pair(1u, 24u));
  EXPECT_EQ(take_paint_report(s), std::make_pair(0u, 24u));
}

TEST(EncodedFrameTest, KeyframeFromNalTypes) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool keyframe;
  };
  const std::vector<Case> cases{
      {{0, 0, 0, 1, 0x65, 0x88}, true},                      // IDR after a 4-byte start code
      {{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x41, 0x9a}, true},    // SPS
      {{0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x01, 0x02}, false},  // non-IDR slices
      {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x65, 0x88}, true},  // IDR behind an access unit delimiter
      {{0, 0, 0, 1, 0x6d, 0x00}, false},                     // type 13
      {{0, 0, 0, 1, 0x75, 0x00}, false},                     // type 21
      {{0, 0, 0, 1, 0x41, 0, 0, 1, 0x65}, false},            // an IDR header with fewer than 5 bytes left
      {{0x65, 0x65, 0x65, 0x65, 0x65}, false},               // no start code
      {{}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(make_encoded_frame(cases[i].bytes).keyframe, cases[i].keyframe) << i;
  }
  EncodedFrame f = make_encoded_frame({1, 2, 3});
  EncodedFrame copy = f;
  EXPECT_EQ(copy.data.get(), f.data.get());  // shared, not copied
  EXPECT_EQ(copy.size(), 3u);
}

}  // namespace
}  // namespace kelvo::agent
