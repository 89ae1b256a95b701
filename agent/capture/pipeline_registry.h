#pragma once
// The process-wide registry of monitor video records, keyed by the
// monitor's position in the display inventory. A record is created on
// first use and kept for the life of the process, so every party that
// works on one monitor's video shares one record.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/capture/monitor_video.h"

namespace kelvo::agent {

// The encoder's pixel cap for a new record: with TQ_WIN_HWENC set (to any
// valid text, empty included) the hardware probe decides (a usable
// encoder: no cap); otherwise, or without one, 1920 × 1080. The probe is
// not called when the variable is absent.
uint64_t initial_pixel_cap(const std::function<bool()>& hardware_probe);

// A new record as this process makes it: the pixel cap above (with the
// once-per-process hardware probe) and host matching on when
// TQ_HOST_MATCH is set.
std::shared_ptr<MonitorVideo> make_monitor_video();

class PipelineRegistry {
 public:
  using Factory = std::function<std::shared_ptr<MonitorVideo>()>;
  explicit PipelineRegistry(Factory factory) : factory_(std::move(factory)) {}

  // The monitor's record, made with the factory on first use. The lock is
  // held for the whole call, so one monitor never gets two records.
  std::shared_ptr<MonitorVideo> get_or_create(uint64_t monitor);

  // (monitor, record) pairs, copied under the lock.
  std::vector<std::pair<uint64_t, std::shared_ptr<MonitorVideo>>> snapshot() const;

 private:
  Factory factory_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<MonitorVideo>> records_;
};

// The process's registry, created on first use.
PipelineRegistry& pipeline_registry();
// The process's registry, or nullptr when nothing has used it yet.
PipelineRegistry* pipeline_registry_if_created();

// Get or create the monitor's record in the process's registry.
std::shared_ptr<MonitorVideo> monitor_video_state(uint64_t monitor);

// Forgets a pending pre-connect size stored for this same monitor (a
// session that never started) and logs it; any other state is left alone.
// True when it dropped one.
bool drop_preconnect_size(MonitorVideoState& state, uint64_t monitor);
void drop_preconnect_size(uint64_t monitor);

// The size an admitted viewer asked for. Non-zero: stored as pending for
// the monitor and reconfigure_epoch raised (returns true). A zero width or
// height clears a pending size (a manual one stays) and returns false.
bool store_requested_resolution(MonitorVideoState& state, uint64_t monitor, uint32_t width, uint32_t height);
void set_requested_resolution(uint64_t monitor, uint32_t width, uint32_t height);

}  // namespace kelvo::agent
