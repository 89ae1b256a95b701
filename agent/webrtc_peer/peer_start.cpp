#include "agent/webrtc_peer/peer_start.h"

#include "agent/capture/pipeline_registry.h"
#include "agent/capture/video_path.h"
#include "agent/log_targets.h"
#include "agent/webrtc_peer/channel_plan.h"
#include "agent/webrtc_peer/control_services.h"
#include "agent/webrtc_peer/ice_socket.h"
#include "agent/webrtc_peer/input_channel.h"
#include "agent/webrtc_peer/peer_events.h"
#include "agent/webrtc_peer/peer_params.h"
#include "agent/webrtc_peer/rtcp_reader.h"
#include "agent/webrtc_peer/rtp_video_forwarder.h"
#include "agent/webrtc_peer/session_signals.h"
#include "agent/base/task_executor.h"
#include "agent/webrtc_peer/video_channel.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

// Closes the connection when the process ends every session, and lets go of
// it once the connection has closed or failed on its own.
awaitable<void> watch_session_end(std::string short_id, BroadcastReceiver<std::monostate> ends,
                                  std::shared_ptr<rtc::PeerConnection> peer) {
  for (;;) {
    auto got = co_await ends.recv_for(std::chrono::milliseconds(500));
    using Status = BroadcastRecv<std::monostate>::Status;
    if (got.status == Status::Value || got.status == Status::Lagged) {
      LOG_INFO(kPeerLog, "session {}: ended by host", short_id);
      co_await close_peer(peer);
      co_return;
    }
    if (got.status == Status::Closed) co_return;
    auto state = peer->state();
    if (state == rtc::PeerState::Closed || state == rtc::PeerState::Failed) co_return;
  }
}

awaitable<void> send_local_candidate(std::string short_id, SignalSink signal,
                                     std::optional<rtc::CandidateInit> candidate) {
  if (!candidate) co_return;  // end of gathering: the viewer is never told
  LOG_DEBUG(kPeerLog, "session {}: local ICE candidate typ={}", short_id, candidate_type_of(candidate->candidate));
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
  // The caller is the message pump, on its strand. The connection's
  // handlers and the session's tasks run beside it on the runtime, each
  // connection on a strand of its own: a slow handler then holds up only its
  // own session, never the pump or another session.
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor executor = task_executor(caller);
  // Video on the RTP H.264 track unless data-channel video is forced; asked
  // for every session, files-only ones included.
  const bool rtp_enabled = rtp_h264_enabled();
  const bool rtp_path = rtp_enabled && mode != "files";

  rtc::Config config;
  // The shared ICE socket: our ICE layer cannot share one socket between
  // connections, so with TQ_ICE_MUX=1 each session takes the lowest free port
  // of a range that starts at the mapped port (ice_socket.h).
  auto ice_ports_task = shared_ice_socket().get(options.start_port_mapping);
  const std::optional<IcePortRange> ice_ports = co_await std::move(ice_ports_task);
  apply_ice_ports(config, ice_ports);
  config.ice_servers = ice_servers_from_json(ice_servers);
  config.local_addresses = std::move(options.local_addresses);
  const std::string short_id = session_short_id(session_id);
  if (options.receipt_begin) options.receipt_begin(short_id);
  LOG_INFO(kPeerLog, "session {}: starting, {} ICE server group(s)", short_id, config.ice_servers.size());

  auto created = rtc::PeerConnection::create(std::move(config), executor);
  if (!created) co_return created.error();
  std::shared_ptr<rtc::PeerConnection> peer = std::move(*created);

  // Peer-connection events (peer_events.h). The RTP-path connected flag is
  // shared with the RTP forwarder; the connect keyframe flag is the monitor
  // pipeline's and exists only with the RTP track: set it above this point.
  auto path_connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> connect_keyframe;
  std::shared_ptr<RtpSelection> rtp_selection;
  std::shared_ptr<MonitorVideo> pipeline;
  if (rtp_path) {
    rtp_selection = std::make_shared<RtpSelection>(RtpSelection::kAwaitingAnswer);
    pipeline = monitor_video_state(monitor);
    connect_keyframe = pipeline->connect_keyframe;
  }
  auto counters = std::make_shared<SessionDeliveryCounters>();
  install_peer_state_handlers(*peer, PeerStateWatch{short_id, peer, path_connected,
                                                    std::make_shared<std::atomic<bool>>(false), connect_keyframe,
                                                    executor});
  spawn_detached(executor, watch_session_end(short_id, end_session_broadcast().subscribe(), peer),
                 "session end watcher");

  std::shared_ptr<rtc::RtpSender> rtp_sender;
  if (rtp_path) {
    rtc::TrackInfo track;
    track.mime = "video/H264";
    track.clock = 90000;
    track.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033";
    track.track_id = "video";
    track.stream_id = "kelvo";
    auto added = peer->add_track(std::move(track));
    if (!added) {
      LOG_WARN(kPeerLog, "session {}: add_track failed: {}", session_id, added.error().message());
      rtp_selection->fall_back_to_sctp();
    } else {
      rtp_sender = std::move(*added);
      spawn_detached(executor,
                     run_rtcp_reader(session_id, rtp_sender, pipeline->state, pipeline->rtcp_keyframe),
                     "RTCP reader");
      LOG_INFO(kPeerLog, "session {}: RTP video track added (default media path)", session_id);
    }
  }

  if (mode != "files") {
    LOG_INFO(kPeerLog, "session {}: monitor {}", short_id, monitor);
  } else {
    LOG_INFO(kPeerLog, "session {}: files-only mode (no screen capture)", short_id);
  }

  // From here on a failure closes what was built, so no half-made
  // connection keeps its sockets and tasks.
  std::optional<Error> failure;
  for (const auto& planned : channel_plan(mode, capabilities)) {
    // The injector starts before its channel; when the channel cannot be
    // made, its queue's sending end goes with this iteration and it ends.
    std::optional<QueueSender<ParsedInput>> input_queue;
    if (planned.label == "input" && options.input) input_queue = start_input_injector(*options.input, monitor);
    // A channel whose serving side is not wired stays open and drops what
    // the viewer sends on it.
    auto channel = peer->create_data_channel(planned.label, planned.init);
    if (!channel) {
      failure = channel.error();
      break;
    }
    if (input_queue) {
      InputMessageSink sink{options.input, std::move(*input_queue), capabilities.control, capabilities.clipboard};
      if (options.receipt_note) {
        sink.note = [note = options.receipt_note, short_id](ReceiptNote what) { note(short_id, what); };
      }
      wire_input_channel(**channel, std::move(sink));
    }
    if (planned.label == "files" && options.setup_files) options.setup_files(**channel, short_id);
    if (planned.label == "video") {
      if (rtp_sender) {
        start_rtp_video(executor, RtpVideoStart{rtp_sender, short_id, session_id, monitor, peer, path_connected,
                                                rtp_selection, counters});
      }
      // Without the RTP path the channel carries the video from the start.
      std::shared_ptr<RtpSelection> video_path =
          rtp_selection ? rtp_selection : std::make_shared<RtpSelection>(RtpSelection::kSctp);
      start_video_channel(executor, VideoChannelStart{*channel, short_id, monitor, peer, video_path, counters});
    }
    if (planned.label == "control" && options.control) {
      options.control->setup_control_channel(ControlChannelStart{*channel, short_id, session_id, monitor, capabilities,
                                                                 peer, signal, rtp_selection, counters,
                                                                 executor});
    }
    if (planned.label == "audio" && options.control) {
      options.control->setup_audio_channel(*channel, short_id, executor);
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
        else
          LOG_DEBUG(kPeerLog, "session {}: connection phase: offer sent at {} ms", short_id, uptime_ms());
      }
    }
  }
  if (failure) {
    co_await close_peer(peer);
    co_return std::move(*failure);
  }

  auto session = std::make_shared<PeerSession>();
  session->peer = std::move(peer);
  session->rtp_path_connected = path_connected;
  session->rtp_selection = rtp_selection;
  session->keyframe_request = connect_keyframe;
  session->rtp_sender = rtp_sender;
  session->counters = counters;
  session->has_video = mode != "files";
  co_return session;
}

}  // namespace kelvo::agent
