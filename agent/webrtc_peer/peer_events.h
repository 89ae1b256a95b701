#pragma once
// What a session does when its peer connection changes state, and the
// same-session ICE restart the viewer can ask for.

#include <atomic>
#include <memory>
#include <string>

#include "agent/webrtc_peer/peer_start.h"
#include "common/async_mutex.h"
#include "rtc/peer_connection.h"

namespace kelvo::agent {

// What the peer-connection state handler holds.
struct PeerStateWatch {
  std::string short_id;
  std::weak_ptr<rtc::PeerConnection> peer;
  // True while the last reported state was connected; the RTP forwarder reads it.
  std::shared_ptr<std::atomic<bool>> connected;
  // Only picks "connected" or "reconnected" for the log line.
  std::shared_ptr<std::atomic<bool>> ever_connected;
  // The monitor pipeline's connect keyframe flag; present only when the
  // session uses the RTP track. Without it no flag is touched.
  std::shared_ptr<std::atomic<bool>> keyframe_request;
  // Where the close of a failed or closed connection runs.
  asio::any_io_executor executor;
};

// The peer-connection state handler: logs the state, keeps the RTP-path
// flags, asks for one keyframe on every (re)connection and closes a
// connection that failed or closed.
void on_peer_connection_state(const PeerStateWatch& watch, rtc::PeerState state);

// Logs the ICE connection state; nothing else.
void on_ice_connection_state(const std::string& short_id, rtc::IceState state);

// Registers both handlers on the connection.
void install_peer_state_handlers(rtc::PeerConnection& peer, PeerStateWatch watch);

// What one ICE restart request holds.
struct IceRestartRequest {
  std::string short_id;
  std::string session_id;
  // One per session: held while a restart creates, applies and sends its
  // offer, so requests meanwhile are dropped rather than queued.
  std::shared_ptr<AsyncMutex> restart_lock;
  std::weak_ptr<rtc::PeerConnection> peer;
  SignalSink signal;
};

// One restart: a fresh offer with new ICE credentials, applied and sent as
// {"iceRestart":true,"kind":"offer","sdp":...}. Reports by log lines only.
awaitable<void> restart_ice(IceRestartRequest request);

// restart_ice as a detached task.
void spawn_restart_ice(const asio::any_io_executor& executor, IceRestartRequest request);

}  // namespace kelvo::agent
