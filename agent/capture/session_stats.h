#pragma once
// SessionStats: one session's statistics record. The peer session creates
// it zeroed, the video forwarders keep their queue and delivery counters in
// it, the control channel writes the viewer's own reports into it, and the
// health report reads it. Every field is written and read on its own with
// relaxed atomics, so one report may mix values from two moments.

#include <atomic>
#include <cstdint>
#include <optional>

namespace kelvo::agent {

// A u64 that may be absent (value plus present flag).
struct AtomicOptionalU64 {
  std::atomic<uint64_t> value{0};
  std::atomic<bool> present{false};

  void set(std::optional<uint64_t> v) {
    if (v) value.store(*v, std::memory_order_relaxed);
    present.store(v.has_value(), std::memory_order_relaxed);
  }
  std::optional<uint64_t> get() const {
    if (!present.load(std::memory_order_relaxed)) return std::nullopt;
    return value.load(std::memory_order_relaxed);
  }
};

struct SessionStats {
  // RTP forwarder.
  std::atomic<uint64_t> rtp_queue_depth{0};
  std::atomic<uint64_t> rtp_queue_depth_max{0};
  std::atomic<uint64_t> rtp_broadcast_lag_frames{0};
  std::atomic<uint64_t> rtp_overflow_events{0};
  std::atomic<uint64_t> rtp_overflow_frames{0};
  std::atomic<uint64_t> rtp_packetization_errors{0};
  std::atomic<uint64_t> rtp_write_errors{0};
  // Data-channel ("video" channel) forwarder.
  std::atomic<uint64_t> sctp_queue_bytes{0};
  std::atomic<uint64_t> sctp_queue_bytes_max{0};
  std::atomic<uint64_t> sctp_broadcast_lag_frames{0};
  std::atomic<uint64_t> sctp_pacer_wait_events{0};
  std::atomic<uint64_t> sctp_pacer_wait_ms_total{0};
  std::atomic<uint64_t> sctp_pacer_wait_ms_max{0};
  // This session's share of the monitor's delivery counters.
  std::atomic<uint64_t> session_received{0};
  std::atomic<uint64_t> session_sent{0};
  std::atomic<uint64_t> session_shed{0};
  std::atomic<uint64_t> session_no_key{0};
  // Set when the forwarder starts; never cleared.
  std::atomic<bool> rtp_active{false};
  std::atomic<bool> sctp_active{false};

  // The viewer's reports, written by the control channel.
  std::atomic<uint8_t> path_kind{0};  // 0 none, 1 "lan", 2 "p2p", 3 "relay", 4 other
  std::atomic<uint64_t> rtt_ms{0};
  std::atomic<bool> has_rtt{false};
  std::atomic<uint64_t> view_sample_ms{0};
  std::atomic<uint64_t> view_painted_fps{0};
  std::atomic<uint64_t> view_decoded_fps{0};
  AtomicOptionalU64 view_paint_age_ms;
  AtomicOptionalU64 view_transport_age_ms;
  AtomicOptionalU64 view_decode_queue;
  std::atomic<bool> has_view{false};
};

// The same record under the name the forwarders' side uses for its
// delivery block.
using SessionDeliveryCounters = SessionStats;

}  // namespace kelvo::agent
