#include "agent/program/admission.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <thread>

#include "agent/capture/display_inventory.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/pipeline_registry.h"
#include "agent/program/approvals.h"
#include "agent/base/portmap.h"
#include "agent/program/registration.h"
#include "agent/program/resolution.h"
#include "agent/files/files_channel.h"
#include "agent/fleet/print_ops.h"
#include "agent/fleet/printing.h"
#include "agent/fleet/receipt.h"
#include "agent/input/clipboard_hub.h"
#include "agent/input/control_channel.h"
#include "agent/input/injector_services.h"
#include "agent/log_targets.h"
#include "agent/webrtc_peer/h264_answer.h"
#include "agent/webrtc_peer/peer_params.h"
#include "agent/webrtc_peer/peer_start.h"
#include "agent/webrtc_peer/session_signals.h"
#include "common/blocking.h"
#include "common/debug_text.h"
#include "common/env.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

// The "control" and "audio" channels' view of the rest of the agent.
std::shared_ptr<ControlServices> control_services(std::shared_ptr<FleetServices> fleet) {
  ControlHost host;
  if (fleet) host.run_power_action = [fleet](std::string_view action) { fleet->run_power_action(action); };
  host.receipt_append_text = [](std::string_view label, std::string_view line) { receipt_append_text(label, line); };
  host.receipt_note = [](std::string_view label, ReceiptNote note) { receipt_note(label, note); };
  host.list_printers = [] { return list_printers(); };
  host.print_received_file = [](PrintJob job, std::shared_ptr<rtc::DataChannel> channel) {
    asio::post(blocking_pool(), [job = std::move(job), channel = std::move(channel)] {
      print_received_file({job.path, job.printer, job.session_label, job.copies, job.cleanup},
                          [channel](std::string text) {
                            if (channel) (void)channel->send_text(text);
                          });
    });
  };
  host.features = [](bool rtp_h264) { return capabilities_json(rtp_h264); };
  host.capability_json = [](const CapabilitySet& set) { return capability_set_json(set); };
  return make_control_services(std::move(host));
}

constexpr const char* kPeerTarget = "tq_agent::webrtc_peer";

bool display_id_text_ok(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Every session's injector shares the process's held-input ownership, and
// its atomic paste writes through the process's clipboard hub.
std::shared_ptr<InputServices> process_input_services() {
  static const std::shared_ptr<InputServices> services = make_input_services(&clipboard_paste());
  return services;
}

// A session whose connection failed or closed shows nothing any more.
bool shows_video(const PeerSession& session) {
  if (!session.has_video) return false;
  if (!session.peer) return true;
  auto state = session.peer->state();
  return state != rtc::PeerState::Failed && state != rtc::PeerState::Closed;
}

// "answer m=video…" line: the rest of the m-line and the lines that say how
// the viewer takes H.264.
void log_answer_video(std::string_view sdp) {
  auto at = sdp.find("m=video");
  if (at == std::string_view::npos) return;
  auto section = sdp.substr(at + 7);
  section = section.substr(0, section.find("m=video"));
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= section.size()) {
    auto end = section.find('\n', start);
    auto line = section.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string picked;
  int count = 0;
  for (size_t i = 1; i < lines.size() && count < 4; ++i) {
    if (lines[i].find("packetization-mode") != std::string_view::npos || lines[i].starts_with("a=rtcp-fb")) {
      if (count++) picked += " | ";
      picked += lines[i];
    }
  }
  LOG_INFO(kPeerTarget, "answer m=video{} | {}", clip_wire_text(lines.empty() ? std::string_view() : lines[0]),
           clip_wire_text(picked));
}

class PeerSessionHooks final : public SessionHooks {
 public:
  explicit PeerSessionHooks(AdmissionServices services) : services_(std::move(services)) { fill_defaults(); }

  awaitable<void> incoming(Incoming message, MessageContext& context) override {
    // The id is echoed on a bridge line, logged and used as a key: an id
    // that could forge a line or a log entry goes no further.
    if (!session_id_is_safe(message.session)) {
      LOG_WARN(kAgentLog, "refusing an incoming session with an unsafe session id");
      co_await services_.send_bye(context.writer, message.session);
      co_return;
    }
    const std::string& session = message.session;
    LOG_INFO(kAgentLog, "incoming session {} (mode {})", clip_wire_text(session), clip_wire_text(message.mode));
    auto stopped = [&] { return context.mayday && context.mayday_stop && context.mayday_stop->load(); };
    if (stopped()) {
      LOG_INFO(kAgentLog, "session {}: refusing Incoming after local MAYDAY Stop", session);
      co_await services_.send_bye(context.writer, session);
      co_return;
    }
    if (context.mayday && !has_mayday_authority(message, context)) {
      LOG_WARN(kAgentLog, "session {}: refusing MAYDAY authority outside view/control", session);
      co_await services_.send_bye(context.writer, session);
      co_return;
    }

    const bool unattended = message.scopes ? unattended_allowed(message.scopes)
                                           : unattended_allowed(message.capabilities);
    const CapabilitySet capabilities =
        context.mayday ? capabilities_from_scopes(message.scopes) : capabilities_from_json(message.capabilities);
    const bool needs_files = message.mode == "files";
    if (needs_files ? !capabilities.files : !capabilities.view) {
      LOG_WARN(kAgentLog, "session {}: refusing {} session outside its granted capabilities", session,
               clip_wire_text(message.mode));
      co_await services_.send_bye(context.writer, session);
      co_return;
    }

    uint64_t monitor = message.monitor.value_or(0);
    if (message.monitor_id) {
      auto [accepted, index] = display_id_listed(monitor, message.monitor_id, services_.display_ids());
      if (!accepted) {
        LOG_WARN(kAgentLog, "session {}: exact display identity {} is not present; refusing index fallback", session,
                 clip_wire_text(*message.monitor_id));
        co_await services_.send_bye(context.writer, session);
        co_return;
      }
      monitor = index;
    }

    if (!needs_files) {
      uint32_t width = 0, height = 0;
      if (message.res) {
        if (auto parsed = parse_resolution(*message.res)) std::tie(width, height) = *parsed;
      }
      LOG_INFO(kAgentLog, "session {}: pre-connect monitor {} res {}x{}", session, monitor, width, height);
      services_.set_requested_resolution(monitor, width, height);
    }

    const bool approval_needed = !context.mayday && (!unattended || context.approval.approval_required.load() ||
                                                     message.require_approval.value_or(false));
    if (approval_needed) {
      const bool approved = co_await wait_for_approval(session, context);
      if (!approved) {
        LOG_INFO(kAgentLog, "session {}: connection not approved", session);
        services_.drop_preconnect_size(monitor);
        if (co_await cancelled()) co_return;  // stopping: nothing more is sent
        co_await services_.send_bye(context.writer, session);
        co_return;
      }
    }

    if (stopped()) {
      LOG_INFO(kAgentLog, "session {}: refusing startup after local MAYDAY Stop", session);
      services_.drop_preconnect_size(monitor);
      co_await services_.send_bye(context.writer, session);
      co_return;
    }

    PeerStartOptions options;
    if (auto fleet = context.fleet) {
      options.receipt_begin = [fleet](const std::string& short_id) { fleet->receipt_begin(short_id); };
    }
    options.control = control_services(context.fleet);
    asio::any_io_executor runtime = context.runtime;
    if (!runtime) runtime = co_await asio::this_coro::executor;
    options.start_port_mapping = [runtime](uint16_t port) { start_port_mapping(runtime, port); };
    options.receipt_note = [](const std::string& short_id, ReceiptNote note) { receipt_note(short_id, note); };
    options.setup_files = [](rtc::DataChannel& channel, const std::string& short_id) {
      auto services = default_upload_services();
      services.print_spool = fleet_print_spool();
      setup_files_channel(channel, short_id, std::move(services), FilesTimings{},
                          [short_id](ReceiptNote note) { receipt_note(short_id, note); });
    };
    options.input = services_.input;
    auto started = co_await services_.start(session, capabilities, std::move(message.ice_servers), context.writer,
                                            message.mode, monitor, std::move(options));
    if (!started) {
      LOG_ERROR(kAgentLog, "failed to start session: {}", clip_wire_text(started.error().message()));
      services_.drop_preconnect_size(monitor);
      co_return;
    }

    // A session stored under the same id before is replaced: its connection
    // would otherwise stay up with nobody able to reach it.
    auto [slot, inserted] = context.sessions.try_emplace(session, *started);
    if (!inserted) {
      auto replaced = std::exchange(slot->second, *started);
      co_await spawn_close(context, std::move(replaced));
    }

    // Stopped while the session was being built: it must not outlive the stop.
    if (stopped()) {
      if (context.mayday_close_list && context.mayday_services) {
        context.mayday_services->close_all_sessions(context.sessions, *context.mayday_close_list);
      } else {
        broadcast_end_session();
        services_.begin_display_restore();
      }
      co_await services_.send_bye(context.writer, session);
    }
  }

  awaitable<void> signal(Signal message, MessageContext& context) override {
    auto found = context.sessions.find(message.session);
    if (found == context.sessions.end()) co_return;
    std::shared_ptr<PeerSession> session = found->second;
    auto payload = decode_signal_payload(message.data);
    if (auto* answer = std::get_if<Answer>(&payload)) {
      co_await apply_answer(*session, answer->sdp);
    } else if (auto* candidate = std::get_if<IceCandidate>(&payload)) {
      co_await add_candidate(*session, *candidate);
    }
  }

  awaitable<void> peer_gone(PeerGone message, MessageContext& context) override {
    LOG_INFO(kAgentLog, "peer gone: {}", clip_wire_text(message.session));
    {
      // The paragraph is appended under a file lock another process may hold.
      auto finish = run_blocking([fleet = context.fleet, key = session_short_id(message.session)] {
        fleet->receipt_finish(key);
      });
      co_await std::move(finish);
    }
    std::shared_ptr<PeerSession> removed;
    if (auto it = context.sessions.find(message.session); it != context.sessions.end()) {
      removed = std::move(it->second);
      context.sessions.erase(it);
    }
    if (context.sessions.empty()) services_.begin_display_restore();
    if (!removed) co_return;
    if (env_flag_exactly_one("TQ_LOCK_ON_DISCONNECT") && removed->has_video) {
      bool other_video = false;
      for (const auto& [id, other] : context.sessions) {
        if (other && shows_video(*other)) other_video = true;
      }
      if (!other_video) context.fleet->run_power_action("lock");
    }
    co_await spawn_close(context, std::move(removed));
  }

 private:
  void fill_defaults() {
    if (!services_.input) services_.input = process_input_services();
    if (!services_.start) {
      services_.start = [](std::string session, CapabilitySet capabilities, nlohmann::json ice_servers,
                           SignalingWriter writer, std::string mode, uint64_t monitor,
                           PeerStartOptions options) -> awaitable<Result<std::shared_ptr<PeerSession>>> {
        SignalSink sink = [writer, session](nlohmann::json payload) {
          return send_signal(writer, session, std::move(payload));
        };
        co_return co_await start_peer_session(std::move(session), capabilities, std::move(ice_servers),
                                              std::move(sink), std::move(mode), monitor, std::move(options));
      };
    }
    if (!services_.send_bye) {
      services_.send_bye = [](SignalingWriter writer, std::string session) -> awaitable<void> {
        (void)co_await send_bye(std::move(writer), std::move(session));
      };
    }
    if (!services_.bridge_line) services_.bridge_line = [](std::string_view line) { log::write_stdout_line(line); };
    if (!services_.display_ids) {
      services_.display_ids = [] {
        std::vector<std::string> ids;
        for (const auto& display : cached_displays()) ids.push_back(display.id);
        return ids;
      };
    }
    if (!services_.set_requested_resolution) {
      services_.set_requested_resolution = [](uint64_t monitor, uint32_t width, uint32_t height) {
        set_requested_resolution(monitor, width, height);
      };
    }
    if (!services_.drop_preconnect_size) {
      services_.drop_preconnect_size = [](uint64_t monitor) { drop_preconnect_size(monitor); };
    }
    if (!services_.begin_display_restore) services_.begin_display_restore = [] { (void)begin_display_restore(); };
    if (!services_.close_session) {
      services_.close_session = [](std::shared_ptr<PeerSession> session) -> awaitable<void> {
        if (session) co_await close_peer(session->peer);
      };
    }
  }

  // With a MAYDAY close list the task's completion goes into it, so the
  // MAYDAY teardown can wait for the close.
  awaitable<void> spawn_close(MessageContext& context, std::shared_ptr<PeerSession> session) {
    asio::any_io_executor executor = context.runtime;
    if (!executor) executor = co_await asio::this_coro::executor;
    if (context.mayday_close_list) {
      auto [done, handle] = make_oneshot<std::monostate>();
      context.mayday_close_list->push_back(std::move(handle));
      spawn_detached(executor, close_then_signal(services_.close_session(std::move(session)), std::move(done)),
                     "session close");
      co_return;
    }
    spawn_detached(executor, services_.close_session(std::move(session)), "session close");
  }

  static awaitable<void> close_then_signal(awaitable<void> close, SignalSender done) {
    co_await std::move(close);
    done.send(std::monostate{});
  }

  // The session's capabilities and scopes must be a MAYDAY scope list that
  // the control or, failing that, the view access level allows.
  static bool has_mayday_authority(const Incoming& message, const MessageContext& context) {
    if (!context.mayday_services) return false;
    return context.mayday_services->scopes_match_access(message.capabilities, message.scopes,
                                                        MaydayAccess::Control) ||
           context.mayday_services->scopes_match_access(message.capabilities, message.scopes, MaydayAccess::View);
  }

  // The user's decision, awaited until the deadline; a cancellation (the
  // loop stopping) ends the wait at once and counts as "not approved".
  awaitable<bool> wait_for_approval(const std::string& session, MessageContext& context) {
    auto [sender, receiver] = make_oneshot<bool>();
    co_await context.pending_approvals->insert(session, std::move(sender));
    services_.bridge_line("TQ_APPROVAL_REQUEST " + session);
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, services_.times.approval_wait);
    // The handler runs on one strand (the pump's), where a parallel group is
    // safe. The group gives the wait a handler with no executor: it gets ours.
    auto [order, wait_error, answered, timer_error] =
        co_await asio::experimental::make_parallel_group(
            receiver.async_wait(asio::bind_executor(executor, asio::deferred)), deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    // A decision sent as the wait was ended stays in the receiver.
    std::optional<bool> decision = !wait_error ? answered : receiver.try_get();
    if (co_await cancelled()) {
      // Every further wait of this task would end at once: the entry is
      // cleared by a task of its own.
      awaitable<void> forget = forget_approval(context.pending_approvals, session);
      spawn_detached(executor, std::move(forget), "approval clean-up");
      co_return false;
    }
    co_await context.pending_approvals->remove(session);
    co_return decision.value_or(false);
  }

  static awaitable<bool> cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  static awaitable<void> forget_approval(std::shared_ptr<PendingApprovals> pending, std::string session) {
    co_await pending->remove(std::move(session));
  }

  awaitable<void> apply_answer(PeerSession& session, const std::string& sdp) {
    log_answer_video(sdp);
    bool accepted = false;
    if (session.rtp_selection) {
      accepted = pick_h264_fmtp(sdp);
      if (!accepted) {
        if (session.rtp_selection->fall_back_to_sctp() && session.keyframe_request) {
          session.keyframe_request->store(true);
        }
        // The track goes for good, so no write ever reaches the viewer by it.
        if (session.rtp_sender) {
          auto replaced = co_await session.rtp_sender->replace_track_with_none();
          if (!replaced) {
            LOG_ERROR(kAgentLog, "answer: {}", clip_wire_text(replaced.error().message()));
            co_return;
          }
        }
        LOG_WARN(kPeerTarget, "answer rejected/inactivated compatible High-profile H.264 RTP; selecting SCTP video");
      }
    }
    auto pending = co_await session.pending_remote_candidates.lock();
    rtc::Description description{rtc::Description::Type::Answer, sdp};
    auto applied = co_await session.peer->set_remote_description(std::move(description));
    if (!applied) {
      LOG_ERROR(kAgentLog, "answer: {}", clip_wire_text(applied.error().message()));
      co_return;
    }
    if (session.rtp_selection && accepted) {
      session.rtp_selection->begin_probe();
      switch (session.rtp_selection->state.load()) {
        case RtpSelection::kProbingRtp:
          LOG_INFO(kPeerTarget, "answer accepted High-profile H.264 packetization-mode=1; probing RTP binding");
          break;
        case RtpSelection::kSctp:
          LOG_INFO(kPeerTarget, "answer accepted RTP, but the local RTP track is unavailable; keeping SCTP video");
          break;
        default: break;
      }
    }
    std::vector<rtc::CandidateInit> queued = std::exchange(*pending, {});
    for (auto& candidate : queued) {
      auto added = co_await session.peer->add_remote_candidate(std::move(candidate));
      if (!added)
        LOG_WARN(kPeerTarget, "discarding queued remote ICE candidate: {}", clip_wire_text(added.error().message()));
    }
  }

  awaitable<void> add_candidate(PeerSession& session, const IceCandidate& candidate) {
    rtc::CandidateInit init{candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index};
    auto pending = co_await session.pending_remote_candidates.lock();
    if (!session.peer->has_remote_description()) {
      if (pending->size() < kMaxQueuedRemoteCandidates) {
        pending->push_back(std::move(init));
      } else if (session.dropped_remote_candidates++ % kMaxQueuedRemoteCandidates == 0) {
        LOG_WARN(kPeerTarget, "dropping remote ICE candidates sent before the answer: {} queued already ({} dropped)",
                 kMaxQueuedRemoteCandidates, session.dropped_remote_candidates);
      }
      co_return;
    }
    auto added = co_await session.peer->add_remote_candidate(std::move(init));
    if (!added) LOG_WARN(kAgentLog, "ice: {}", clip_wire_text(added.error().message()));
  }

  AdmissionServices services_;
};

}  // namespace

std::pair<bool, uint64_t> display_id_listed(uint64_t monitor, const std::optional<std::string>& display_id,
                                            const std::vector<std::string>& ids) {
  if (!display_id) return {true, monitor};
  if (!display_id_text_ok(*display_id)) return {false, monitor};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == *display_id) return {true, i};
  }
  return {false, monitor};
}

std::shared_ptr<SessionHooks> make_session_hooks(AdmissionServices services) {
  return std::make_shared<PeerSessionHooks>(std::move(services));
}

std::shared_ptr<SessionHooks> peer_session_hooks() { return make_session_hooks({}); }

}  // namespace kelvo::agent
