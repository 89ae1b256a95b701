#include "agent/capture/pipeline_registry.h"

#include <atomic>

#include "agent/capture/encode_thread.h"
#include "agent/capture/mediafoundation.h"
#include "agent/log_targets.h"
#include "common/env.h"
#include "common/log.h"

namespace kelvo::agent {

namespace {
std::atomic<PipelineRegistry*> g_registry{nullptr};
}  // namespace

uint64_t initial_pixel_cap(const std::function<bool()>& hardware_probe) {
  if (env_is_set("TQ_WIN_HWENC") && hardware_probe && hardware_probe()) return kNoPixelCap;
  return kSoftwarePixelCap;
}

std::shared_ptr<MonitorVideo> make_monitor_video() {
  uint64_t cap = initial_pixel_cap([] { return mf_probe_once(); });
  return std::make_shared<MonitorVideo>(cap, env_is_set("TQ_HOST_MATCH"));
}

std::shared_ptr<MonitorVideo> PipelineRegistry::get_or_create(uint64_t monitor) {
  std::lock_guard lock(mu_);
  auto it = records_.find(monitor);
  if (it != records_.end()) return it->second;
  auto record = factory_();
  records_.emplace(monitor, record);
  return record;
}

std::vector<std::pair<uint64_t, std::shared_ptr<MonitorVideo>>> PipelineRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return {records_.begin(), records_.end()};
}

PipelineRegistry& pipeline_registry() {
  // Never destroyed: detached encode threads may still reach it while the
  // process exits.
  static PipelineRegistry* registry = [] {
    auto* made = new PipelineRegistry(make_monitor_video);
    g_registry.store(made, std::memory_order_release);
    return made;
  }();
  return *registry;
}

PipelineRegistry* pipeline_registry_if_created() { return g_registry.load(std::memory_order_acquire); }

std::shared_ptr<MonitorVideo> monitor_video_state(uint64_t monitor) { return pipeline_registry().get_or_create(monitor); }

bool drop_preconnect_size(MonitorVideoState& state, uint64_t monitor) {
  bool dropped = state.requested_resolution.with([&](RequestedResolution& r) {
    if (r.phase != ResolutionPhase::Pending || r.monitor != monitor) return false;
    r.phase = ResolutionPhase::None;
    return true;
  });
  if (dropped)
    LOG_INFO(kCaptureLog, "monitor {}: dropped the pre-connect size of a session that never started", monitor);
  return dropped;
}

void drop_preconnect_size(uint64_t monitor) { drop_preconnect_size(*monitor_video_state(monitor)->state, monitor); }

bool store_requested_resolution(MonitorVideoState& state, uint64_t monitor, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    state.requested_resolution.with([](RequestedResolution& r) {
      if (r.phase != ResolutionPhase::Manual) r.phase = ResolutionPhase::None;
    });
    return false;
  }
  state.requested_resolution.set(RequestedResolution{monitor, width, height, ResolutionPhase::Pending});
  state.reconfigure_epoch.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void set_requested_resolution(uint64_t monitor, uint32_t width, uint32_t height) {
  std::shared_ptr<MonitorVideo> video = monitor_video_state(monitor);
  if (store_requested_resolution(*video->state, monitor, width, height)) ensure_encode_thread(video, monitor);
}

}  // namespace kelvo::agent
