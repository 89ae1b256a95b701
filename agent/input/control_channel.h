#pragma once
// The session's "control" channel: its set-up (handler, hello on open, the
// senders) and the handler of every message the viewer sends on it.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/capture/monitor_video.h"
#include "agent/capture/session_stats.h"
#include "agent/input/control_host.h"
#include "agent/webrtc_peer/control_services.h"
#include "common/async_mutex.h"
#include "rtc/types.h"

namespace kelvo::agent {

// What the message handler owns, built once per session.
struct ControlChannelContext {
  std::string session_label;
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> follow_enabled;
  std::weak_ptr<rtc::PeerConnection> peer_connection;
  SignalSink signaling_writer;
  std::shared_ptr<AsyncMutex> restart_guard;
  std::shared_ptr<SessionStats> session_stats;
  // Weak: the channel holds this context through its handler.
  std::weak_ptr<rtc::DataChannel> channel;
  uint64_t monitor = 0;
  bool can_view = false;
  bool can_control = false;
  bool can_use_clipboard = false;
  bool can_power = false;
  bool can_print = false;
  std::shared_ptr<const ControlHost> host;
  asio::any_io_executor executor;
};

// Wires the channel: handler, hello on open, and the session's senders.
void setup_control_channel(ControlChannelStart start, std::shared_ptr<const ControlHost> host);

// One viewer message. Handled by the time it returns, except for work that
// waits on the blocking pool (the printer query): that ends with the returned
// task, which the channel awaits before its next message. Not a coroutine:
// nothing of `context` or `message` is kept.
awaitable<void> control_message_handler(const ControlChannelContext& context, const rtc::Message& message);

// path: "" 0, "lan" 1, "p2p" 2, "relay" 3, anything else 4.
void record_netinfo(SessionStats& stats, std::string_view path, std::optional<uint64_t> rtt);

enum class Subscription { On, Off, Malformed };
Subscription parse_active_monitor_subscribe(const nlohmann::json& message);

// The display-refresh budget of a stalled viewer, in ms: 100/12 of the
// time one keyframe of `keyframe_bytes` takes at `bitrate_bps`, never below
// 4000; 4000 when either is 0.
uint64_t stall_refresh_budget_ms(uint64_t keyframe_bytes, uint64_t bitrate_bps);

// The ControlServices a peer session is given.
std::shared_ptr<ControlServices> make_control_services(ControlHost host);

}  // namespace kelvo::agent
