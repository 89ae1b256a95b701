#include <gtest/gtest.h>

#include "agent/capture/pipeline_registry.h"
#include "agent/capture/video_tiers.h"
#include "common/clock.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/control/control_harness.h"

namespace kelvo::agent {
namespace {

using test::HandlerHarness;
using test_support::LogCapture;

// Each test works on a monitor of its own: pipelines live for the process.
std::atomic<uint64_t> g_next_monitor{20};
uint64_t fresh_monitor() { return g_next_monitor.fetch_add(1); }

TEST(ControlHandler, ReceiptLogAndBridgeLines) {
  struct Case {
    std::string message;
    std::vector<std::string> receipts;
    std::vector<std::string> bridge;
    std::string log;  // "" when none is expected
  } cases[] = {
      {R"({"t":"lock","on":false})", {"sess0001|Locked this keyboard and mouse."}, {},
       "session sess0001: input lock -> false"},
      {R"({"t":"blank","on":true})", {"sess0001|Blanked this screen so it could not be seen from here."}, {},
       "session sess0001: blank screen -> true"},
      {R"({"t":"chat","text":"hi \"there\"\nTQ_END_SESSION"})", {},
       {R"(TQ_CHAT_MSG {"text":"hi \"there\"\nTQ_END_SESSION"})"}, ""},
      {R"({"t":"chat"})", {}, {}, ""},
      {R"({"t":"chat","text":5})", {}, {}, ""},
      {R"({"t":"recording"})", {"sess0001|Recorded this session to a video file."}, {R"(TQ_RECORDING {"on":false})"},
       "session sess0001: viewer recording -> false"},
      {R"({"t":"recording","on":true})", {"sess0001|Recorded this session to a video file."},
       {R"(TQ_RECORDING {"on":true})"}, "viewer recording -> true"},
      {R"({"t":"annot","op":"draw","x":1.5,"y":2})", {},
       {R"(TQ_ANNOT {"display_id":MONITOR_CAPTURE,"monitor":MONITOR,"op":"draw","x":1.5,"y":2.0})"}, ""},
      {R"({"t":"annot"})", {}, {R"(TQ_ANNOT {"display_id":MONITOR_CAPTURE,"monitor":MONITOR,"op":"","x":0.0,"y":0.0})"},
       ""},
      {R"({"t":"power"})", {}, {}, ""},
      {R"({"t":"print"})", {"sess0001|Printed a file on this computer."}, {}, ""},
  };
  for (const auto& c : cases) {
    const uint64_t monitor = fresh_monitor();
    HandlerHarness h(monitor);
    LogCapture log;
    h.handle(c.message);
    std::vector<std::string> bridge;
    for (std::string line : c.bridge) {
      auto replace = [&](const std::string& what, const std::string& with) {
        for (size_t at; (at = line.find(what)) != std::string::npos;) line.replace(at, what.size(), with);
      };
      replace("MONITOR_CAPTURE", std::to_string(10 + monitor));
      replace("MONITOR", std::to_string(monitor));
      bridge.push_back(line);
    }
    EXPECT_EQ(h.recorded->receipts, c.receipts) << c.message;
    EXPECT_EQ(h.recorded->bridge, bridge) << c.message;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.message << "\n" << log.text();
    }
  }
}

TEST(ControlHandler, AnnotationBeyondTheDisplayListCarriesDisplayIdZero) {
  HandlerHarness h(fresh_monitor());
  h.recorded->displays.clear();
  h.handle(R"({"t":"annot","op":"x","x":-1,"y":0.25})");
  ASSERT_EQ(h.recorded->bridge.size(), 1u);
  EXPECT_NE(h.recorded->bridge[0].find(R"("display_id":0,)"), std::string::npos) << h.recorded->bridge[0];
  EXPECT_NE(h.recorded->bridge[0].find(R"("x":-1.0)"), std::string::npos) << h.recorded->bridge[0];
}

TEST(ControlHandler, GatedTypesLeaveNoTraceWithoutTheirCapability) {
  struct Case {
    std::string message;
    void (*revoke)(CapabilitySet&);
  } cases[] = {
      {R"({"t":"lock","on":true})", [](CapabilitySet& c) { c.control = false; }},
      {R"({"t":"blank","on":true})", [](CapabilitySet& c) { c.control = false; }},
      {R"({"t":"annot","op":"x"})", [](CapabilitySet& c) { c.control = false; }},
      {R"({"t":"setres","w":1280,"h":720})", [](CapabilitySet& c) { c.control = false; }},
      {R"({"t":"print","path":"/tmp/x"})", [](CapabilitySet& c) { c.printing = false; }},
      {R"({"t":"printers"})", [](CapabilitySet& c) { c.printing = false; }},
      {R"({"t":"power","action":"restart"})", [](CapabilitySet& c) { c.power = false; }},
      {R"({"t":"clipboard","text":"x"})", [](CapabilitySet& c) { c.clipboard = false; }},
      {R"({"t":"active-monitor-subscribe","on":true})", [](CapabilitySet& c) { c.view = false; }},
  };
  for (const auto& c : cases) {
    CapabilitySet caps = test::all_capabilities();
    c.revoke(caps);
    const uint64_t monitor = fresh_monitor();
    HandlerHarness h(monitor, caps);
    LogCapture log;
    h.handle(c.message);
    EXPECT_TRUE(h.recorded->nothing()) << c.message;
    EXPECT_TRUE(h.channel.take().empty()) << c.message;
    EXPECT_FALSE(h.context.follow_enabled->load()) << c.message;
    EXPECT_FALSE(log.contains("session sess0001")) << c.message << "\n" << log.text();
    EXPECT_EQ(monitor_video_state(monitor)->state->reconfigure_epoch.load(), 0u) << c.message;
  }
}

TEST(ControlHandler, MalformedMessagesAreDroppedSilently) {
  const std::string cases[] = {
      "not json",
      R"({"t":"lock","on":true} trailing)",
      R"({"t":"lock","on":true}{"t":"lock"})",
      R"(["lock"])",
      R"({"on":true})",
      R"({"t":5,"on":true})",
      R"({"t":"Lock","on":true})",
      R"({"t":"abc"})",
      R"({"t":"recordingrecordingrecordi"})",  // 25 bytes
      "",
  };
  for (const auto& message : cases) {
    HandlerHarness h(fresh_monitor());
    LogCapture log;
    h.handle(message);
    EXPECT_TRUE(h.recorded->nothing()) << message;
    EXPECT_FALSE(log.contains("session sess0001")) << message;
  }
}

TEST(ControlHandler, PowerPrintPrintersClipboardAndIceRestartReachTheirServices) {
  HandlerHarness h(fresh_monitor());
  h.recorded->printers = {{true, "Office laser", "office"}, {false, "", "pdf"}};
  LogCapture log;

  h.handle(R"({"t":"power","action":"restart"})");
  EXPECT_EQ(h.recorded->power, std::vector<std::string>{"restart"});
  EXPECT_TRUE(log.contains("session sess0001: power restart"));
  EXPECT_TRUE(h.recorded->receipts.empty());

  h.handle(R"({"t":"printers"})");
  EXPECT_EQ(h.channel.texts(),
            std::vector<std::string>{
                R"({"printers":[{"default":true,"description":"Office laser","name":"office"},{"default":false,"description":"","name":"pdf"}],"t":"printers"})"});
  EXPECT_TRUE(log.contains("session sess0001: 2 printer(s)"));
  EXPECT_EQ(h.recorded->printer_queries_on_runtime, 0) << "the query may wait on lpstat: never on a runtime thread";

  h.handle(R"({"t":"clipboard","text":"from the viewer"})");
  h.handle(R"({"t":"clipboard"})");
  EXPECT_EQ(h.recorded->clipboard, std::vector<std::string>{"from the viewer"});
  EXPECT_EQ(h.recorded->notes, (std::vector<std::pair<std::string, ReceiptNote>>{
                                   {"sess0001", ReceiptNote::ClipboardReceived}}));

  h.handle(R"({"t":"ice-restart","extra":1})");
  h.handle(R"({"t":"ice-restart"})");
  ASSERT_EQ(h.recorded->restarts.size(), 2u);
  EXPECT_EQ(h.recorded->restarts[0].short_id, "sess0001");
  EXPECT_EQ(h.recorded->restarts[0].session_id, "sess0001-full-id");
  EXPECT_EQ(h.recorded->restarts[0].restart_lock, h.context.restart_guard);
}

TEST(ControlHandler, PrintJobFields) {
  struct Case {
    std::string message;
    std::string path, printer;
    uint32_t copies;
    bool cleanup;
  } cases[] = {
      {R"({"t":"print"})", "", "", 1, false},
      {R"({"t":"print","path":"/p/a.pdf","printer":"office","copies":3,"cleanup":true})", "/p/a.pdf", "office", 3,
       true},
      {R"({"t":"print","copies":0})", "", "", 0, false},
      {R"({"t":"print","copies":-1})", "", "", 1, false},
      {R"({"t":"print","copies":2.5})", "", "", 1, false},
      {R"({"t":"print","copies":4294967298})", "", "", 2, false},
      {R"({"t":"print","path":7,"cleanup":"yes"})", "", "", 1, false},
  };
  for (const auto& c : cases) {
    HandlerHarness h(fresh_monitor());
    h.handle(c.message);
    ASSERT_EQ(h.recorded->prints.size(), 1u) << c.message;
    const PrintJob& job = h.recorded->prints[0];
    EXPECT_EQ(job.path, c.path) << c.message;
    EXPECT_EQ(job.printer, c.printer) << c.message;
    EXPECT_EQ(job.copies, c.copies) << c.message;
    EXPECT_EQ(job.cleanup, c.cleanup) << c.message;
    EXPECT_EQ(job.session_label, "sess0001");
  }
}

TEST(ControlHandler, PrintingUnavailableAnswersOnTheChannel) {
  test::FakeChannel channel;
  ControlHost host = make_control_host({});
  host.print_received_file(PrintJob{}, channel.get());
  EXPECT_EQ(channel.texts(), std::vector<std::string>{
                                 R"({"error":"printing is not available in this build","ok":false,"t":"print-result"})"});
  EXPECT_TRUE(host.list_printers().empty());
}

TEST(ControlHandler, KeyframePreferAndQuality) {
  const uint64_t monitor = fresh_monitor();
  HandlerHarness h(monitor);
  auto pipeline = monitor_video_state(monitor);
  LogCapture log;

  h.handle(R"({"t":"keyreq"})");
  EXPECT_TRUE(pipeline->keyframe_request->load());
  EXPECT_TRUE(log.contains("session sess0001: viewer asked for a keyframe (gap)"));

  h.handle(R"({"t":"prefer","mode":"smooth"})");
  EXPECT_FALSE(pipeline->state->prefer_sharpness.load());
  EXPECT_TRUE(log.contains("preferring smoother (pixels give way to frames)"));
  h.handle(R"({"t":"prefer"})");
  EXPECT_TRUE(pipeline->state->prefer_sharpness.load());
  EXPECT_TRUE(log.contains("preferring sharper (frames give way to pixels)"));

  pipeline->state->profile_index.store(2);
  pipeline->state->profile_auto.store(false);
  h.handle(R"({"t":"quality","mode":"low"})");
  EXPECT_EQ(pipeline->state->profile_index.load(), 0u);
  EXPECT_TRUE(pipeline->state->profile_auto.load());
  EXPECT_EQ(pipeline->state->quality_mode.get(), "low");
  EXPECT_TRUE(log.contains("session sess0001: quality mode -> low"));
  h.handle(R"({"t":"quality"})");  // mode required
  EXPECT_EQ(pipeline->state->quality_mode.get(), "low");
}

TEST(ControlHandler, QualityProfiles) {
  struct Case {
    std::string message;
    bool applied;
    uint8_t index;
    std::string log;
  } cases[] = {
      {R"({"t":"quality-profile","profile":"smooth-motion","auto":false})", true, 2,
       "session sess0001: quality profile -> smooth-motion (fixed dimensions)"},
      {R"({"t":"quality-profile"})", true, 0, "quality profile -> balanced (adaptive)"},
      {R"({"t":"quality-profile","profile":3,"auto":"no"})", true, 0, "quality profile -> balanced (adaptive)"},
      {R"({"t":"quality-profile","profile":"fast"})", false, 0,
       "session sess0001: ignoring unknown quality profile 'fast'"},
  };
  for (const auto& c : cases) {
    const uint64_t monitor = fresh_monitor();
    HandlerHarness h(monitor);
    auto& state = *monitor_video_state(monitor)->state;
    LogCapture log;
    h.handle(c.message);
    EXPECT_EQ(state.reconfigure_epoch.load(), c.applied ? 1u : 0u) << c.message;
    EXPECT_EQ(state.profile_index.load(), c.index) << c.message;
    EXPECT_TRUE(log.contains(c.log)) << c.message << "\n" << log.text();
  }
}

TEST(ControlHandler, SetResolution) {
  struct Case {
    std::string message;  // MONITOR stands for the session's monitor, OTHER for the next one
    bool acts;
    bool on_other;
    uint32_t w, h;
  } cases[] = {
      {R"({"t":"setres","w":1920})", false, false, 0, 0},
      {R"({"t":"setres","w":0,"h":1080})", false, false, 0, 0},
      {R"({"t":"setres","w":1280,"h":720})", true, false, 1280, 720},
      {R"({"t":"setres","w":1280.5,"h":720})", false, false, 0, 0},
      {R"({"t":"setres","monitor":-1,"w":800,"h":600})", true, false, 800, 600},
      {R"({"t":"setres","monitor":OTHER,"w":1280,"h":720})", true, true, 1280, 720},
      {R"({"t":"setres","monitor":999999,"w":1280,"h":720})", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    const uint64_t monitor = fresh_monitor();
    const uint64_t other = fresh_monitor();  // inside the harness's display list
    HandlerHarness h(monitor);
    std::string message = c.message;
    if (auto at = message.find("OTHER"); at != std::string::npos) message.replace(at, 5, std::to_string(other));
    LogCapture log;
    h.handle(message);
    auto& mine = *monitor_video_state(monitor)->state;
    const uint64_t target = c.on_other ? other : monitor;
    auto& changed = *monitor_video_state(target)->state;
    if (!c.acts) {
      EXPECT_EQ(mine.reconfigure_epoch.load(), 0u) << message;
      EXPECT_FALSE(log.contains("queue display")) << message;
      continue;
    }
    const RequestedResolution r = changed.requested_resolution.get();
    EXPECT_EQ(r.monitor, target) << message;
    EXPECT_EQ(r.width, c.w) << message;
    EXPECT_EQ(r.height, c.h) << message;
    EXPECT_EQ(r.phase, ResolutionPhase::Pending) << message;
    EXPECT_EQ(changed.reconfigure_epoch.load(), 1u) << message;
    if (c.on_other) {
      EXPECT_EQ(mine.reconfigure_epoch.load(), 0u) << message;
    }
    EXPECT_TRUE(log.contains(fmt::format("session sess0001: queue display {} -> {}x{}", target, c.w, c.h)))
        << log.text();
  }
}

TEST(ControlHandler, SetResolutionBeyondTheInventoryMakesNoPipeline) {
  HandlerHarness h(0);
  h.recorded->displays = test::fake_displays(1);
  const uint64_t far = 1'000'000'007;
  h.handle(fmt::format(R"({{"t":"setres","monitor":{},"w":1280,"h":720}})", far));
  if (auto* registry = pipeline_registry_if_created()) {
    for (const auto& [monitor, record] : registry->snapshot()) EXPECT_NE(monitor, far);
  }
}

TEST(ControlHandler, ViewportActsOnlyOnLargeChanges) {
  struct Step {
    std::string message;
    bool acts;
  };
  const std::vector<Step> steps = {
      {R"({"t":"viewport","w":159,"h":1000})", false},
      {R"({"t":"viewport","w":1000,"h":119})", false},
      {R"({"t":"viewport","w":1000})", false},
      {R"({"t":"viewport","w":1000,"h":1000})", true},   // area was unknown
      {R"({"t":"viewport","w":1000,"h":1000})", false},  // unchanged
      {R"({"t":"viewport","w":1100,"h":1000})", false},  // 10 %, stored all the same
      {R"({"t":"viewport","w":1000,"h":1000})", false},  // 9 % of the area now stored
      {R"({"t":"viewport","w":1250,"h":1000})", true},   // 25 %
  };
  const uint64_t monitor = fresh_monitor();
  HandlerHarness h(monitor);
  auto& state = *monitor_video_state(monitor)->state;
  uint64_t epoch = 0;
  for (const auto& s : steps) {
    LogCapture log;
    h.handle(s.message);
    if (s.acts) ++epoch;
    EXPECT_EQ(state.reconfigure_epoch.load(), epoch) << s.message;
    EXPECT_EQ(log.contains("viewer is painting"), s.acts) << s.message;
  }
  EXPECT_EQ(state.viewer_area.load(), 1'250'000u);
}

TEST(ControlHandler, ViewerStatsAndStallRefresh) {
  const uint64_t monitor = fresh_monitor();
  HandlerHarness h(monitor);
  auto pipeline = monitor_video_state(monitor);
  auto& state = *pipeline->state;
  auto& stats = *h.context.session_stats;
  state.last_keyframe_at_ms.store(0);
  state.keyframe_size_estimate.store(0);

  h.handle(R"({"t":"vstats","painted":24,"sampleMs":1000,"paintAgeMs":12,"decoded":25,"queue":1,"transportAgeMs":30})");
  EXPECT_EQ(state.viewer_painted_fps.load(), 24u);
  EXPECT_EQ(state.viewer_paint_age_ms.load(), 12u);
  EXPECT_GT(state.paint_report_at_ms.load(), 0u);
  EXPECT_EQ(stats.view_sample_ms.load(), 1000u);
  EXPECT_EQ(stats.view_painted_fps.load(), 24u);
  EXPECT_EQ(stats.view_decoded_fps.load(), 25u);
  EXPECT_EQ(stats.view_paint_age_ms.get(), std::optional<uint64_t>(12));
  EXPECT_EQ(stats.view_decode_queue.get(), std::optional<uint64_t>(1));
  EXPECT_EQ(stats.view_transport_age_ms.get(), std::optional<uint64_t>(30));
  EXPECT_TRUE(stats.has_view.load());

  // Absent, fractional and negative counts are absent.
  h.handle(R"({"t":"vstats","painted":5,"paintAgeMs":-4,"queue":1.5})");
  EXPECT_FALSE(stats.view_paint_age_ms.get().has_value());
  EXPECT_FALSE(stats.view_decode_queue.get().has_value());
  EXPECT_FALSE(stats.view_transport_age_ms.get().has_value());
  EXPECT_EQ(state.viewer_paint_age_ms.load(), 0u);

  // Two stalled reports long after the last keyframe force a refresh.
  LogCapture log;
  h.handle(R"({"t":"vstats","painted":0,"transportAgeMs":500,"queue":3})");
  EXPECT_EQ(state.viewer_stall_count.load(), 1u);
  EXPECT_TRUE(log.contains("viewer painting 0 fps while the transport is live (500ms since bytes, decode queue 3)"));
  state.last_keyframe_at_ms.store(0);
  if (uptime_ms() < 4000) {
    // The clock origin is this process's start; the budget needs 4 s of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000 - uptime_ms()));
  }
  h.handle(R"({"t":"vstats","painted":0,"transportAgeMs":500})");
  EXPECT_TRUE(pipeline->stall_refresh->load());
  EXPECT_EQ(state.viewer_stall_count.load(), 0u);
  EXPECT_TRUE(log.contains("session sess0001: forcing a keyframe — the viewer has painted nothing for 2s"));

  // Not stalls: the transport quiet for a second, or unknown.
  pipeline->stall_refresh->store(false);
  h.handle(R"({"t":"vstats","painted":0,"transportAgeMs":500})");
  EXPECT_EQ(state.viewer_stall_count.load(), 1u);
  h.handle(R"({"t":"vstats","painted":0,"transportAgeMs":1000})");
  EXPECT_EQ(state.viewer_stall_count.load(), 0u);
  h.handle(R"({"t":"vstats","painted":0,"transportAgeMs":500})");
  h.handle(R"({"t":"vstats","painted":0})");
  EXPECT_EQ(state.viewer_stall_count.load(), 0u);
  EXPECT_FALSE(pipeline->stall_refresh->load());
}

TEST(ControlHandler, StallBudget) {
  EXPECT_EQ(stall_refresh_budget_ms(0, 2'000'000), 4000u);
  EXPECT_EQ(stall_refresh_budget_ms(100'000, 0), 4000u);
  // 100 kB at 1 Mbit/s: 800 ms per keyframe, 100/12 of it is 6666 ms.
  EXPECT_EQ(stall_refresh_budget_ms(100'000, 1'000'000), 6666u);
  EXPECT_EQ(stall_refresh_budget_ms(10'000, 10'000'000), 4000u);
  EXPECT_EQ(stall_refresh_budget_ms(UINT64_MAX, 1), UINT64_MAX / 12);
}

TEST(ControlHandler, NetworkInfo) {
  struct Case {
    std::string message;
    uint8_t kind;
    bool has_rtt;
    std::string direct;
  } cases[] = {
      {R"({"t":"netinfo","path":"lan","rtt":80})", 1, true, "rtt=80 → direct=true"},
      {R"({"t":"netinfo","path":"lan","rtt":81})", 1, true, "rtt=81 → direct=false"},
      {R"({"t":"netinfo","path":"p2p"})", 2, false, "direct=true"},
      {R"({"t":"netinfo","path":"relay","rtt":5})", 3, true, "direct=false"},
      {R"({"t":"netinfo","path":"LAN"})", 4, false, "direct=false"},
      {R"({"t":"netinfo"})", 0, false, "direct=false"},
  };
  for (const auto& c : cases) {
    HandlerHarness h(fresh_monitor());
    LogCapture log;
    h.handle(c.message);
    EXPECT_EQ(h.context.session_stats->path_kind.load(), c.kind) << c.message;
    EXPECT_EQ(h.context.session_stats->has_rtt.load(), c.has_rtt) << c.message;
    EXPECT_TRUE(log.contains(c.direct)) << c.message << "\n" << log.text();
    EXPECT_TRUE(log.contains("auto ceiling=")) << c.message;
  }
}

TEST(ControlHandler, ActiveMonitorSubscription) {
  HandlerHarness h(fresh_monitor());
  LogCapture log;
  h.handle(R"({"t":"active-monitor-subscribe","on":true})");
  EXPECT_TRUE(h.context.follow_enabled->load());
  EXPECT_TRUE(log.contains("session sess0001: active monitor follow -> true"));

  h.handle(R"({"t":"active-monitor-subscribe","on":false})", /*is_text=*/false);  // binary
  std::string padded = R"({"t":"active-monitor-subscribe","on":false})";
  padded.append(129 - padded.size(), ' ');
  h.handle(padded);
  EXPECT_TRUE(h.context.follow_enabled->load());
  EXPECT_FALSE(log.contains("malformed"));

  h.handle(R"({"t":"active-monitor-subscribe","on":false,"x":1})");
  h.handle(R"({"t":"active-monitor-subscribe","on":"no"})");
  EXPECT_TRUE(h.context.follow_enabled->load());
  EXPECT_EQ(log.count("session sess0001: ignored malformed active monitor subscription"), 2u);

  h.handle(R"({"t":"active-monitor-subscribe","on":false})");
  EXPECT_FALSE(h.context.follow_enabled->load());
}

}  // namespace
}  // namespace kelvo::agent
