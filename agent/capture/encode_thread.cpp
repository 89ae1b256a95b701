#include "agent/capture/encode_thread.h"

#include <limits>
#include <system_error>
#include <thread>

#include "agent/capture/encode_loop.h"
#include "agent/capture/pipeline_registry.h"
#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

uint64_t next_token(uint64_t token) { return token == std::numeric_limits<uint64_t>::max() ? 1 : token + 1; }

// Caller holds the record's lock and has set `running`.
void launch_locked(EncodeThreadRecord& record, const std::shared_ptr<MonitorVideo>& video, uint64_t monitor) {
  record.token = next_token(record.token);
  uint64_t token = record.token;
  try {
    std::thread([video, monitor, token] { video_encode_loop(monitor, video, token); }).detach();
  } catch (const std::system_error& e) {
    // No thread: leave the pipeline free so the next viewer tries again.
    record.running = false;
    LOG_ERROR(kPeerLog, "monitor {}: encode thread could not start: {}", monitor, e.what());
  }
}

}  // namespace

void ensure_encode_thread(const std::shared_ptr<MonitorVideo>& video, uint64_t monitor) {
  EncodeThreadRecord& record = video->encode_thread;
  std::lock_guard lock(record.mu);
  if (record.running) return;
  if (video->receiver_count() == 0) return;
  record.running = true;
  launch_locked(record, video, monitor);
}

bool retire_encode_thread(MonitorVideo& video, uint64_t token) {
  EncodeThreadRecord& record = video.encode_thread;
  std::lock_guard lock(record.mu);
  if (record.token != token) return true;
  if (video.receiver_count() > 0) return false;
  record.running = false;
  return true;
}

std::vector<RestoreTicket> begin_display_restore(
    const std::vector<std::pair<uint64_t, std::shared_ptr<MonitorVideo>>>& pipelines) {
  std::vector<RestoreTicket> tickets;
  for (const auto& [monitor, video] : pipelines) {
    MonitorVideoState& state = *video->state;
    uint64_t old = state.restore_epoch.fetch_add(1);
    uint64_t epoch = old == std::numeric_limits<uint64_t>::max() ? old : old + 1;
    state.restore_requested.store(true);
    state.reconfigure_epoch.fetch_add(1);
    {
      EncodeThreadRecord& record = video->encode_thread;
      std::lock_guard lock(record.mu);
      if (!record.running && (video->receiver_count() > 0 || state.restore_requested.load())) {
        record.running = true;
        launch_locked(record, video, monitor);
      }
    }
    tickets.push_back(RestoreTicket{video->state, epoch});
  }
  return tickets;
}

std::vector<RestoreTicket> begin_display_restore() {
  PipelineRegistry* registry = pipeline_registry_if_created();
  if (registry == nullptr) return {};
  return begin_display_restore(registry->snapshot());
}

}  // namespace kelvo::agent
