#include "agent/webrtc_peer/peer_start.h"

#include "agent/webrtc_peer/channel_plan.h"
#include "agent/webrtc_peer/peer_params.h"
#include "agent/webrtc_peer/session_signals.h"
#include "common/log.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

constexpr const char* kTarget = "tq_agent::webrtc_peer";

// Closes the connection when the process ends every session, and lets go of
// it once the connection has closed or failed on its own.
awaitable<void> watch_session_end(std::string short_id, BroadcastReceiver<std::monostate> ends,
                                  std::shared_ptr<rtc::PeerConnection> peer) {
  for (;;) {
    auto got = co_await ends.recv_for(std::chrono::milliseconds(500));
    using Status = BroadcastRecv<std::monostate>::Status;
    if (got.status == Status::Value || got.status == Status::Lagged) {
      LOG_INFO(kTarget, "session {}: end-session requested", short_id);
      co_await close_peer(peer);
      co_return;
    }
    if (got.status == Status::Closed) co_return;
    auto state = peer->state();
    if (state == rtc::PeerState::Closed || state == rtc::PeerState::Failed) co_return;
  }
}

void close_peer_on_failure(std::weak_ptr<rtc::PeerConnection> weak, asio::any_io_executor executor) {
  auto peer = weak.lock();
  if (!peer) return;
  spawn_detached(executor, close_peer(std::move(peer)), "close failed peer");
}

awaitable<void> send_local_candidate(std::string short_id, SignalSink signal,
                                     std::optional<rtc::CandidateInit> candidate) {
  if (!candidate) co_return;  // end of gathering: the viewer is never told
  LOG_DEBUG(kTarget, "session {}: local ICE candidate typ={}", short_id, candidate_type_of(candidate->candidate));
  auto payload = local_candidate_payload(*candidate);
  (void)co_await signal(std::move(payload));
}

}  // namespace

nlohmann::json local_candidate_payload(const rtc::CandidateInit& candidate) {
  nlohmann::json inner = nlohmann::json::object();
  inner["candidate"] = candidate.candidate;
  inner["sdpMid"] = candidate.sdp_mid ? nlohmann::json(*candidate.sdp_mid) : nlohmann::json(nullptr);
  inner["sdpMLineIndex"] =
      candidate.sdp_mline_index ? nlohmann::json(*candidate.sdp_mline_index) : nlohmann::json(nullptr);
  return nlohmann::json{{"candidate", std::move(inner)}, {"kind", "ice"}};
}

awaitable<void> close_peer(std::shared_ptr<rtc::PeerConnection> peer) {
  if (!peer) co_return;
  peer->on_state(nullptr);
  peer->on_ice_state(nullptr);
  peer->on_local_candidate(rtc::PeerConnection::CandidateHandler{});
  peer->on_data_channel(nullptr);
  // Closing twice would wait for a close that already happened.
  if (peer->state() == rtc::PeerState::Closed) co_return;
  (void)co_await peer->close();
}

awaitable<Result<std::shared_ptr<PeerSession>>> start_peer_session(std::string session_id, CapabilitySet capabilities,
                                                                   nlohmann::json ice_servers, SignalSink signal,
                                                                   std::string mode, uint64_t monitor,
                                                                   PeerStartOptions options) {
  if (!mode_allowed(mode, capabilities)) {
    co_return make_error("session mode is not allowed by the negotiated capabilities");
  }
  auto executor = co_await asio::this_coro::executor;

  rtc::Config config;
  config.ice_servers = ice_servers_from_json(ice_servers);
  config.local_addresses = std::move(options.local_addresses);
  const std::string short_id = session_short_id(session_id);
  LOG_INFO(kTarget, "session {}: starting, {} ICE server group(s)", short_id, config.ice_servers.size());

  auto created = rtc::PeerConnection::create(std::move(config), executor);
  if (!created) co_return created.error();
  std::shared_ptr<rtc::PeerConnection> peer = std::move(*created);

  std::weak_ptr<rtc::PeerConnection> weak = peer;
  peer->on_state([short_id, weak, executor](rtc::PeerState state) {
    LOG_INFO(kTarget, "session {}: peer connection state -> {}", short_id, rtc::to_string(state));
    if (state == rtc::PeerState::Failed) close_peer_on_failure(weak, executor);
  });
  peer->on_ice_state([short_id](rtc::IceState state) {
    LOG_INFO(kTarget, "session {}: ice connection state -> {}", short_id, rtc::to_string(state));
  });
  spawn_detached(executor, watch_session_end(short_id, end_session_broadcast().subscribe(), peer),
                 "session end watcher");

  if (mode != "files") {
    LOG_INFO(kTarget, "session {}: monitor {}", short_id, monitor);
  } else {
    LOG_INFO(kTarget, "session {}: files-only mode (no screen capture)", short_id);
  }

  // From here on a failure closes what was built, so no half-made
  // connection keeps its sockets and tasks.
  std::optional<Error> failure;
  for (const auto& planned : channel_plan(mode, capabilities)) {
    // A channel whose serving side is not wired stays open and drops what
    // the viewer sends on it.
    auto channel = peer->create_data_channel(planned.label, planned.init);
    if (!channel) {
      failure = channel.error();
      break;
    }
  }
  if (!failure) {
    peer->on_local_candidate([short_id, signal](std::optional<rtc::CandidateInit> candidate) {
      return send_local_candidate(short_id, signal, std::move(candidate));
    });
    auto offer = co_await peer->create_offer();
    if (!offer) {
      failure = offer.error();
    } else {
      std::string sdp = offer->sdp;
      auto applied = co_await peer->set_local_description(*offer);
      if (!applied) {
        failure = applied.error();
      } else {
        nlohmann::json payload{{"kind", "offer"}, {"sdp", std::move(sdp)}};
        auto sent = co_await signal(std::move(payload));
        if (!sent) failure = sent.error();
      }
    }
  }
  if (failure) {
    co_await close_peer(peer);
    co_return std::move(*failure);
  }

  auto session = std::make_shared<PeerSession>();
  session->peer = std::move(peer);
  session->has_video = mode != "files";
  co_return session;
}

}  // namespace kelvo::agent
