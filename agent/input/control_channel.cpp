#include "agent/input/control_channel.h"

#include <limits>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/encode_thread.h"
#include "agent/capture/pipeline_registry.h"
#include "agent/capture/tier_pick.h"
#include "agent/capture/video_tiers.h"
#include "agent/input/clipboard_hub.h"
#include "agent/input/control_fields.h"
#include "agent/log_targets.h"
#include "common/blocking.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

enum class Gate { None, View, Control, Clipboard, Power, Print };

bool gate_open(const ControlChannelContext& c, Gate gate) {
  switch (gate) {
    case Gate::None:
      return true;
    case Gate::View:
      return c.can_view;
    case Gate::Control:
      return c.can_control;
    case Gate::Clipboard:
      return c.can_use_clipboard;
    case Gate::Power:
      return c.can_power;
    case Gate::Print:
      return c.can_print;
  }
  return false;
}

using Handler = void (*)(const ControlChannelContext&, const nlohmann::json&, const rtc::Message&);
// Work that waits on the blocking pool: the task the channel awaits.
using WaitingHandler = awaitable<void> (*)(const ControlChannelContext&);

struct MessageType {
  std::string_view type;
  Gate gate;
  std::string_view receipt;  // empty: none
  Handler handle;
  WaitingHandler handle_waiting = nullptr;
};

void bridge(const ControlChannelContext& c, std::string_view tag, const nlohmann::json& body) {
  c.host->bridge_line(std::string(tag) + " " + to_wire(body));
}

std::shared_ptr<MonitorVideo> pipeline_of(const ControlChannelContext& c) { return monitor_video_state(c.monitor); }

void on_lock(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  LOG_INFO(kPeerLog, "session {}: input lock -> {}", c.session_label, field_bool(m, "on").value_or(false));
}

void on_blank(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  LOG_INFO(kPeerLog, "session {}: blank screen -> {}", c.session_label, field_bool(m, "on").value_or(false));
}

void on_chat(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  auto text = field_text(m, "text");
  if (!text) return;
  bridge(c, "TQ_CHAT_MSG", nlohmann::json{{"text", *text}});
}

void on_annot(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  const std::string op = field_text(m, "op").value_or("");
  const double x = field_f64(m, "x").value_or(0.0);
  const double y = field_f64(m, "y").value_or(0.0);
  const auto displays = c.host->displays();
  const uint64_t display_id = c.monitor < displays.size() ? displays[c.monitor].capture_id : 0;
  bridge(c, "TQ_ANNOT",
         nlohmann::json{{"display_id", display_id}, {"monitor", c.monitor}, {"op", op}, {"x", x}, {"y", y}});
}

void on_recording(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  const bool on = field_bool(m, "on").value_or(false);
  LOG_INFO(kPeerLog, "session {}: viewer recording -> {}", c.session_label, on);
  bridge(c, "TQ_RECORDING", nlohmann::json{{"on", on}});
}

void on_print(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  PrintJob job;
  job.path = field_text(m, "path").value_or("");
  job.printer = field_text(m, "printer").value_or("");
  job.session_label = c.session_label;
  job.copies = field_u32(m, "copies").value_or(1);
  job.cleanup = field_bool(m, "cleanup").value_or(false);
  c.host->print_received_file(std::move(job), c.channel.lock());
}

// lpstat may take its time: the query runs on the blocking pool, and the
// channel's next message waits for this one's reply.
awaitable<void> answer_printers(std::shared_ptr<const ControlHost> host, std::weak_ptr<rtc::DataChannel> channel,
                                std::string session_label) {
  std::vector<PrinterInfo> printers;
  // Built before the co_await: GCC 12 destroys temporaries of a co_await
  // operand twice.
  auto job = run_blocking([host] { return host->list_printers(); });
  try {
    printers = co_await std::move(job);
  } catch (const std::exception&) {
    printers.clear();  // a failed query lists no printers
  }
  LOG_INFO(kPeerLog, "session {}: {} printer(s)", session_label, printers.size());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : printers) list.push_back(printer_info_json(p));
  // Fire and forget: a failed send is not reported.
  const std::string reply = to_wire(nlohmann::json{{"t", "printers"}, {"printers", std::move(list)}});
  if (auto open = channel.lock()) (void)open->send_text(reply);
}

awaitable<void> on_printers(const ControlChannelContext& c) {
  return answer_printers(c.host, c.channel, c.session_label);
}

void on_power(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  auto action = field_text(m, "action");
  if (!action) return;
  LOG_INFO(kPeerLog, "session {}: power {}", c.session_label, log_bounded(*action));
  c.host->run_power_action(*action);
}

void on_clipboard(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  auto text = field_text(m, "text");
  if (!text) return;
  c.host->queue_clipboard_write(std::move(*text));
  c.host->receipt_note(c.session_label, ReceiptNote::ClipboardReceived);
}

void on_keyreq(const ControlChannelContext& c, const nlohmann::json&, const rtc::Message&) {
  pipeline_of(c)->keyframe_request->store(true);
  LOG_DEBUG(kPeerLog, "session {}: viewer asked for a keyframe (gap)", c.session_label);
}

void on_prefer(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  const bool sharp = field_text(m, "mode") != std::optional<std::string>("smooth");
  pipeline_of(c)->state->prefer_sharpness.store(sharp, kRelaxed);
  LOG_INFO(kPeerLog, "session {}: preferring {}", c.session_label,
           sharp ? "sharper (frames give way to pixels)" : "smoother (pixels give way to frames)");
}

void on_quality(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  auto mode = field_text(m, "mode");
  if (!mode) return;
  auto& state = *pipeline_of(c)->state;
  state.profile_index.store(0, kRelaxed);
  state.profile_auto.store(true, kRelaxed);
  apply_quality_pick(state, *mode);
  LOG_INFO(kPeerLog, "session {}: quality mode -> {}", c.session_label, log_bounded(*mode));
}

void on_quality_profile(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  const std::string profile = field_text(m, "profile").value_or("balanced");
  const bool adaptive = field_bool(m, "auto").value_or(true);
  auto& state = *pipeline_of(c)->state;
  if (apply_quality_profile(state, profile, adaptive)) {
    state.reconfigure_epoch.fetch_add(1);
    LOG_INFO(kPeerLog, "session {}: quality profile -> {} ({})", c.session_label, profile,
             adaptive ? "adaptive" : "fixed dimensions");
  } else {
    LOG_WARN(kPeerLog, "session {}: ignoring unknown quality profile '{}'", c.session_label, log_bounded(profile));
  }
}

void on_setres(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  auto h = field_u32(m, "h");
  if (!h) return;
  const uint64_t monitor = field_u64(m, "monitor").value_or(c.monitor);
  const uint32_t w = field_u32(m, "w").value_or(0);
  if (w == 0 || *h == 0) return;
  // A monitor the inventory does not hold would get a pipeline record of
  // its own for the life of the process; monitor 0 always exists.
  if (monitor != 0 && monitor >= c.host->displays().size()) return;
  LOG_INFO(kPeerLog, "session {}: queue display {} -> {}x{}", c.session_label, monitor, w, *h);
  auto pipeline = monitor_video_state(monitor);
  pipeline->state->requested_resolution.set(RequestedResolution{monitor, w, *h, ResolutionPhase::Pending});
  pipeline->state->reconfigure_epoch.fetch_add(1);
  ensure_encode_thread(pipeline, monitor);
}

void on_viewport(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  auto h = field_u64(m, "h");
  if (!h) return;
  const uint64_t w = field_u64(m, "w").value_or(0);
  if (w < 160 || *h < 120) return;
  const uint64_t area = w * *h;  // wraps, as the viewer's numbers may
  auto& state = *pipeline_of(c)->state;
  const uint64_t old = state.viewer_area.exchange(area);
  if (old != 0) {
    const uint64_t diff = area > old ? area - old : old - area;
    if (static_cast<unsigned __int128>(diff) * 5 <= old) return;
  }
  LOG_INFO(kPeerLog, "session {}: viewer is painting {}x{} ({} px)", c.session_label, w, *h, area);
  pick_video_tier(state);
  state.reconfigure_epoch.fetch_add(1);
}

void on_vstats(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  const uint32_t painted = field_u32(m, "painted").value_or(0);
  const uint64_t sample_ms = field_u64(m, "sampleMs").value_or(0);
  const int64_t paint_age = field_optional_count(m, "paintAgeMs");
  auto pipeline = pipeline_of(c);
  auto& state = *pipeline->state;
  state.viewer_paint_age_ms.store(paint_age > 0 ? static_cast<uint32_t>(paint_age) : 0, kRelaxed);
  state.viewer_painted_fps.store(painted, kRelaxed);
  note_paint_report(state, uptime_ms());

  const uint64_t decoded = field_u64(m, "decoded").value_or(0);
  const int64_t queue = field_optional_count(m, "queue");
  const int64_t transport_age = field_optional_count(m, "transportAgeMs");
  auto present = [](int64_t v) { return v >= 0 ? std::optional<uint64_t>(uint64_t(v)) : std::nullopt; };
  SessionStats& stats = *c.session_stats;
  stats.view_sample_ms.store(sample_ms, kRelaxed);
  stats.view_painted_fps.store(painted, kRelaxed);
  stats.view_decoded_fps.store(decoded, kRelaxed);
  stats.view_paint_age_ms.set(present(paint_age));
  stats.view_transport_age_ms.set(present(transport_age));
  stats.view_decode_queue.set(present(queue));
  stats.has_view.store(true, kRelaxed);

  const bool stalled = painted == 0 && transport_age >= 0 && transport_age <= 999;
  if (!stalled) {
    state.viewer_stall_count.store(0, kRelaxed);
    LOG_DEBUG(kPeerLog, "session {}: viewer painted {} fps (decoded {}, queue {}, {}ms since paint)", c.session_label,
              painted, decoded, queue, paint_age);
    return;
  }
  const uint32_t n = state.viewer_stall_count.fetch_add(1) + 1;
  LOG_WARN(kPeerLog,
           "session {}: viewer painting 0 fps while the transport is live ({}ms since bytes, decode queue {}) — "
           "reassembly or decode, not the link [{}s]",
           c.session_label, transport_age, queue, n);
  const uint64_t now = uptime_ms();
  const uint64_t last = state.last_keyframe_at_ms.load(kRelaxed);
  const uint64_t elapsed = now > last ? now - last : 0;
  const uint64_t budget =
      stall_refresh_budget_ms(state.keyframe_size_estimate.load(kRelaxed), state.encoder_bitrate_bps.load(kRelaxed));
  if (n >= 2 && elapsed >= budget) {
    pipeline->stall_refresh->store(true);
    state.viewer_stall_count.store(0, kRelaxed);
    LOG_INFO(kPeerLog,
             "session {}: forcing a keyframe — the viewer has painted nothing for {}s with the link up ({}ms since "
             "the last refresh, budget {}ms)",
             c.session_label, n, elapsed, budget);
  }
}

void on_netinfo(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  const std::string path = field_text(m, "path").value_or("");
  const std::optional<uint64_t> rtt = field_u64(m, "rtt");
  record_netinfo(*c.session_stats, path, rtt);
  const bool direct = (path == "lan" || path == "p2p") && (!rtt || *rtt < 81);
  auto& state = *pipeline_of(c)->state;
  pick_video_tier(state);
  LOG_INFO(kPeerLog, "session {}: netinfo path={} rtt={} → direct={} auto ceiling={}", c.session_label,
           log_bounded(path), rtt ? std::to_string(*rtt) : std::string("-"), direct,
           video_tier(state.tier_ceiling.load(kRelaxed)).name);
}

void on_ice_restart(const ControlChannelContext& c, const nlohmann::json&, const rtc::Message&) {
  IceRestartRequest request{c.session_label, c.session_id, c.restart_guard, c.peer_connection, c.signaling_writer};
  if (c.host->restart_ice) {
    c.host->restart_ice(std::move(request));
  } else {
    spawn_restart_ice(c.executor, std::move(request));
  }
}

void on_active_monitor_subscribe(const ControlChannelContext& c, const nlohmann::json& m, const rtc::Message&) {
  switch (parse_active_monitor_subscribe(m)) {
    case Subscription::On:
    case Subscription::Off: {
      const bool on = parse_active_monitor_subscribe(m) == Subscription::On;
      c.follow_enabled->store(on);
      LOG_DEBUG(kPeerLog, "session {}: active monitor follow -> {}", c.session_label, on);
      break;
    }
    case Subscription::Malformed:
      LOG_WARN(kPeerLog, "session {}: ignored malformed active monitor subscription", c.session_label);
      break;
  }
}

constexpr MessageType kTypes[] = {
    {"lock", Gate::Control, "Locked this keyboard and mouse.", on_lock},
    {"blank", Gate::Control, "Blanked this screen so it could not be seen from here.", on_blank},
    {"chat", Gate::None, "", on_chat},
    {"annot", Gate::Control, "", on_annot},
    {"recording", Gate::None, "Recorded this session to a video file.", on_recording},
    {"print", Gate::Print, "Printed a file on this computer.", on_print},
    {"printers", Gate::Print, "", nullptr, on_printers},
    {"power", Gate::Power, "", on_power},
    {"clipboard", Gate::Clipboard, "", on_clipboard},
    {"keyreq", Gate::None, "", on_keyreq},
    {"prefer", Gate::None, "", on_prefer},
    {"quality", Gate::None, "", on_quality},
    {"quality-profile", Gate::None, "", on_quality_profile},
    {"setres", Gate::Control, "", on_setres},
    {"viewport", Gate::None, "", on_viewport},
    {"vstats", Gate::None, "", on_vstats},
    {"netinfo", Gate::None, "", on_netinfo},
    {"ice-restart", Gate::None, "", on_ice_restart},
    {"active-monitor-subscribe", Gate::View, "", on_active_monitor_subscribe},
};

constexpr size_t kMaxSubscribeBytes = 128;

}  // namespace

awaitable<void> control_message_handler(const ControlChannelContext& context, const rtc::Message& message) {
  const std::string_view text(reinterpret_cast<const char*>(message.bytes.data()), message.bytes.size());
  auto decoded = parse_json_strict(text);
  if (!decoded || !decoded->is_object()) return rtc::message_handled();
  auto t = decoded->find("t");
  if (t == decoded->end() || !t->is_string()) return rtc::message_handled();
  const std::string& type = t->get_ref<const std::string&>();
  if (type.size() < 4 || type.size() > 24) return rtc::message_handled();
  for (const MessageType& entry : kTypes) {
    if (entry.type != type) continue;
    if (!gate_open(context, entry.gate)) break;
    if (entry.type == "active-monitor-subscribe" && (!message.is_text || message.bytes.size() > kMaxSubscribeBytes))
      break;
    if (!entry.receipt.empty()) context.host->receipt_append_text(context.session_label, entry.receipt);
    if (entry.handle_waiting) return entry.handle_waiting(context);
    entry.handle(context, *decoded, message);
    break;
  }
  return rtc::message_handled();
}

void record_netinfo(SessionStats& stats, std::string_view path, std::optional<uint64_t> rtt) {
  uint8_t kind = 4;
  if (path.empty()) kind = 0;
  else if (path == "lan") kind = 1;
  else if (path == "p2p") kind = 2;
  else if (path == "relay") kind = 3;
  stats.path_kind.store(kind, kRelaxed);
  if (rtt) stats.rtt_ms.store(*rtt, kRelaxed);
  stats.has_rtt.store(rtt.has_value(), kRelaxed);
}

Subscription parse_active_monitor_subscribe(const nlohmann::json& message) {
  if (!message.is_object() || message.size() != 2) return Subscription::Malformed;
  auto t = message.find("t");
  auto on = message.find("on");
  if (t == message.end() || !t->is_string() || *t != "active-monitor-subscribe") return Subscription::Malformed;
  if (on == message.end() || !on->is_boolean()) return Subscription::Malformed;
  return on->get<bool>() ? Subscription::On : Subscription::Off;
}

uint64_t stall_refresh_budget_ms(uint64_t keyframe_bytes, uint64_t bitrate_bps) {
  constexpr uint64_t kFloor = 4000;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (keyframe_bytes == 0 || bitrate_bps == 0) return kFloor;
  uint64_t t = keyframe_bytes > kMax / 8000 ? kMax : keyframe_bytes * 8000;
  t /= bitrate_bps;
  t = t > kMax / 100 ? kMax : t * 100;
  t /= 12;
  return t > kFloor ? t : kFloor;
}

}  // namespace kelvo::agent
