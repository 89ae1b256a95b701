#include "agent/webrtc_peer/peer_events.h"

#include "agent/log_targets.h"
#include "agent/webrtc_peer/session_tasks.h"
#include "common/log.h"
#include "common/spawn.h"

namespace kelvo::agent {

void on_peer_connection_state(const PeerStateWatch& watch, rtc::PeerState state) {
  LOG_INFO(kPeerLog, "session {}: peer connection state -> {}", watch.short_id, rtc::to_string(state));
  if (watch.keyframe_request) {
    if (state == rtc::PeerState::Connected) {
      if (watch.connected) watch.connected->store(true);
      // Swaps, so two near-simultaneous connects give one "connected" and
      // one "reconnected".
      const bool was_connected = watch.ever_connected && watch.ever_connected->exchange(true);
      watch.keyframe_request->exchange(true);
      LOG_INFO(kPeerLog, "session {}: RTP path {} — requesting one keyframe", watch.short_id,
               was_connected ? "reconnected" : "connected");
    } else if (watch.connected) {
      watch.connected->store(false);
    }
  }
  if (state == rtc::PeerState::Failed || state == rtc::PeerState::Closed) {
    if (auto peer = watch.peer.lock(); peer && watch.executor) close_peer_on_failure(watch.executor, std::move(peer));
  }
}

void on_ice_connection_state(const std::string& short_id, rtc::IceState state) {
  LOG_INFO(kPeerLog, "session {}: ice connection state -> {}", short_id, rtc::to_string(state));
}

void install_peer_state_handlers(rtc::PeerConnection& peer, PeerStateWatch watch) {
  std::string short_id = watch.short_id;
  peer.on_state([watch = std::move(watch)](rtc::PeerState state) { on_peer_connection_state(watch, state); });
  peer.on_ice_state([short_id = std::move(short_id)](rtc::IceState state) {
    on_ice_connection_state(short_id, state);
  });
}

awaitable<void> restart_ice(IceRestartRequest request) {
  if (!request.restart_lock) co_return;
  auto guard = request.restart_lock->try_lock();
  if (!guard) {
    LOG_DEBUG(kPeerLog, "session {}: coalescing duplicate ICE restart request", request.short_id);
    co_return;
  }
  auto peer = request.peer.lock();
  if (!peer) co_return;
  auto offer = co_await peer->create_offer(true);
  if (!offer) {
    LOG_WARN(kPeerLog, "session {}: ICE restart offer failed: {}", request.short_id, offer.error().message());
    co_return;
  }
  std::string sdp = offer->sdp;
  auto applied = co_await peer->set_local_description(*offer);
  if (!applied) {
    LOG_WARN(kPeerLog, "session {}: ICE restart local description failed: {}", request.short_id,
             applied.error().message());
    co_return;
  }
  // Not kept across the send: a restart that is only waiting for the
  // signaling writer must not hold the connection alive.
  peer.reset();
  nlohmann::json payload{{"iceRestart", true}, {"kind", "offer"}, {"sdp", std::move(sdp)}};
  auto sent = co_await request.signal(std::move(payload));
  if (!sent) {
    LOG_WARN(kPeerLog, "session {}: ICE restart signalling failed: {}", request.short_id, sent.error().message());
  } else {
    LOG_INFO(kPeerLog, "session {}: issued same-session ICE restart offer", request.short_id);
  }
}

void spawn_restart_ice(const asio::any_io_executor& executor, IceRestartRequest request) {
  spawn_detached(executor, restart_ice(std::move(request)), "ICE restart");
}

}  // namespace kelvo::agent
