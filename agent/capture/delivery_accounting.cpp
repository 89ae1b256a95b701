#include "agent/capture/delivery_accounting.h"

#include <limits>

#include "agent/capture/atomic_ops.h"

namespace kelvo::agent {

namespace {
constexpr uint64_t kEmptyFloor = std::numeric_limits<uint64_t>::max();
}  // namespace

void count_delivery(MonitorVideoState& state, SessionStats& session, DeliveryEvent event) {
  switch (event) {
    case DeliveryEvent::Received:
      state.delivery_received.fetch_add(1, kRelaxed);
      state.window_received.fetch_add(1, kRelaxed);
      session.session_received.fetch_add(1, kRelaxed);
      break;
    case DeliveryEvent::Sent:
      state.delivery_sent.fetch_add(1, kRelaxed);
      state.window_sent.fetch_add(1, kRelaxed);
      session.session_sent.fetch_add(1, kRelaxed);
      break;
    case DeliveryEvent::Shed:
      state.delivery_shed.fetch_add(1, kRelaxed);
      state.window_shed.fetch_add(1, kRelaxed);
      session.session_shed.fetch_add(1, kRelaxed);
      break;
    case DeliveryEvent::NoKey:
      state.delivery_no_key.fetch_add(1, kRelaxed);
      state.window_no_key.fetch_add(1, kRelaxed);
      session.session_no_key.fetch_add(1, kRelaxed);
      break;
  }
}

void add_bytes_written(MonitorVideoState& state, uint64_t bytes) {
  state.window_bytes_written.fetch_add(bytes, kRelaxed);
  state.bytes_written_total.fetch_add(bytes, kRelaxed);
}

void add_bytes_shed(MonitorVideoState& state, uint64_t bytes) { state.window_bytes_shed.fetch_add(bytes, kRelaxed); }

void note_send_queue(MonitorVideoState& state, uint64_t buffered) {
  atomic_raise(state.window_queue_peak, buffered);
  atomic_lower(state.window_queue_floor, buffered);
  state.sctp_buffered_bytes.store(buffered, kRelaxed);
}

void start_keyframe_measure(MonitorVideoState& state, uint64_t buffered, uint64_t now_us) {
  if (state.keyframe_measure_start_us.load(kRelaxed) != 0) return;
  state.keyframe_measure_baseline.store(saturating_sub(state.bytes_written_total.load(kRelaxed), buffered), kRelaxed);
  state.keyframe_measure_target.store(0, kRelaxed);
  state.keyframe_measure_start_us.store(now_us == 0 ? 1 : now_us, kRelaxed);
}

void set_keyframe_measure_target(MonitorVideoState& state) {
  if (state.keyframe_measure_start_us.load(kRelaxed) == 0) return;
  if (state.keyframe_measure_target.load(kRelaxed) != 0) return;
  state.keyframe_measure_target.store(state.bytes_written_total.load(kRelaxed), kRelaxed);
}

std::optional<uint32_t> complete_keyframe_measure(MonitorVideoState& state, uint64_t buffered, uint64_t now_us) {
  uint64_t start = state.keyframe_measure_start_us.load(kRelaxed);
  uint64_t target = state.keyframe_measure_target.load(kRelaxed);
  if (start == 0 || target == 0) return std::nullopt;
  if (saturating_sub(state.bytes_written_total.load(kRelaxed), buffered) < target) return std::nullopt;
  uint64_t baseline = state.keyframe_measure_baseline.load(kRelaxed);
  uint32_t rate = 0;
  if (target > baseline && now_us > start) {
    // Bytes × 8 × 10^6 / µs in 128 bits: a large keyframe over a short
    // time must saturate, not wrap.
    unsigned __int128 bits = (unsigned __int128)(target - baseline) * 8u * 1'000'000u;
    unsigned __int128 r = bits / (now_us - start);
    rate = r > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(r);
  }
  atomic_raise(state.burst_peak_bps, rate);
  state.keyframe_measure_start_us.store(0, kRelaxed);
  return rate;
}

DeliveryWindow take_delivery_window(MonitorVideoState& state) {
  DeliveryWindow w;
  w.queue_peak = state.window_queue_peak.exchange(0, kRelaxed);
  uint64_t floor = state.window_queue_floor.exchange(kEmptyFloor, kRelaxed);
  w.queue_floor = floor == kEmptyFloor ? 0 : floor;
  w.bytes_written = state.window_bytes_written.exchange(0, kRelaxed);
  w.bytes_shed = state.window_bytes_shed.exchange(0, kRelaxed);
  w.received = state.window_received.exchange(0, kRelaxed);
  w.sent = state.window_sent.exchange(0, kRelaxed);
  w.shed = state.window_shed.exchange(0, kRelaxed);
  w.no_key = state.window_no_key.exchange(0, kRelaxed);
  return w;
}

}  // namespace kelvo::agent
