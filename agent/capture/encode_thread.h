#pragma once
// The handshake that keeps at most one encode thread per monitor: a viewer
// that subscribes starts it, the thread asks before it retires, and a
// display restore request wakes every pipeline so it can undo a mode change.

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/capture/monitor_video.h"

namespace kelvo::agent {

// A request to restore one monitor's display mode; fulfilled once the
// pipeline's encode thread has acknowledged this epoch.
struct RestoreTicket {
  std::shared_ptr<MonitorVideoState> state;
  uint64_t epoch = 0;
  bool fulfilled() const { return state->restore_acked_epoch.load() >= epoch; }
};

// Starts the monitor's encode thread when none runs and a viewer is
// subscribed to its frames.
void ensure_encode_thread(const std::shared_ptr<MonitorVideo>& video, uint64_t monitor);

// Asked by the encode thread holding `token`: true when it must end (a
// newer thread owns the pipeline, or nobody is subscribed any more).
bool retire_encode_thread(MonitorVideo& video, uint64_t token);

// Asks every monitor pipeline of the process to restore its display mode.
std::vector<RestoreTicket> begin_display_restore();
// The same over an explicit list of pipelines (tests).
std::vector<RestoreTicket> begin_display_restore(
    const std::vector<std::pair<uint64_t, std::shared_ptr<MonitorVideo>>>& pipelines);

}  // namespace kelvo::agent
