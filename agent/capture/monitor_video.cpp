#include "agent/capture/monitor_video.h"

namespace kelvo::agent {

std::string_view to_string(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::None: return "None";
    case DeliveryOutcome::Shed: return "Shed";
    case DeliveryOutcome::NoKey: return "NoKey";
    case DeliveryOutcome::Blocked: return "Blocked";
    case DeliveryOutcome::Dark: return "Dark";
  }
  return "None";
}

MonitorVideo::MonitorVideo(uint64_t pixel_cap, bool host_match)
    : frames_tx(make_broadcast<EncodedFrame>(kFrameBroadcastCapacity)),
      connect_keyframe(std::make_shared<std::atomic<bool>>(false)),
      rtcp_keyframe(std::make_shared<std::atomic<bool>>(false)),
      keyframe_request(std::make_shared<std::atomic<bool>>(false)),
      stall_refresh(std::make_shared<std::atomic<bool>>(false)),
      state(std::make_shared<MonitorVideoState>(pixel_cap, host_match)) {}

void count_starving_window(MonitorVideoState& state, DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Shed: state.starving_shed.fetch_add(1, std::memory_order_relaxed); break;
    case DeliveryOutcome::NoKey: state.starving_no_key.fetch_add(1, std::memory_order_relaxed); break;
    case DeliveryOutcome::Blocked: state.starving_blocked.fetch_add(1, std::memory_order_relaxed); break;
    case DeliveryOutcome::None:
    case DeliveryOutcome::Dark: break;
  }
}

void note_paint_report(MonitorVideoState& state, uint64_t now_ms) {
  state.paint_report_at_ms.store(now_ms == 0 ? 1 : now_ms, std::memory_order_relaxed);
  uint32_t painted = state.viewer_painted_fps.load(std::memory_order_relaxed);
  state.paint_report.with([&](PaintReport& r) {
    r.has_sample = 1;
    r.fps = painted;
  });
}

std::pair<uint32_t, uint32_t> take_paint_report(MonitorVideoState& state) {
  return state.paint_report.with([](PaintReport& r) {
    std::pair<uint32_t, uint32_t> out{r.has_sample, r.fps};
    r.has_sample = 0;
    return out;
  });
}

}  // namespace kelvo::agent
