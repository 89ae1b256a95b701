#include "viewer.h"

#include <nice/agent.h>

#include <iostream>
#include <map>

#include "output.h"

namespace kelvo::viewer {
namespace {

using json = nlohmann::json;

// The feedback our sender serves: NACKs answered from its history, PLI/FIR
// for keyframes, REMB for the bitrate controller. webrtcbin's default answer
// keeps only "nack pli" and "ccm fir", so the transceiver asks for all four.
constexpr const char* kVideoPreferences =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
    "rtcp-fb-nack=true,rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true,rtcp-fb-goog-remb=true";

std::string promise_error(GstPromise* promise) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return "";
  GError* err = nullptr;
  if (gst_structure_has_field(reply, "error") && gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr) && err) {
    std::string text = err->message;
    g_error_free(err);
    return text;
  }
  return "";
}

std::string pick_decoder(const std::string& wanted) {
  if (!wanted.empty()) return wanted;
  // avdec_h264 decodes every profile the agent may send (High included).
  for (const char* name : {"avdec_h264", "openh264dec"}) {
    if (GstElementFactory* f = gst_element_factory_find(name)) {
      gst_object_unref(f);
      return name;
    }
  }
  return "";
}

// webrtcbin leaves profile-level-id out of an H.264 answer, and an answer
// without it speaks for the Baseline default (RFC 6184), so a sender that
// offers High profile takes it as refused. The default decoder
// (avdec_h264) takes every profile, so the answer echoes the profile of each
// offered H.264 format, as a browser that supports it does.
using H264Profiles = std::vector<std::map<std::string, std::string>>;  // by m-line: payload type -> profile

std::string h264_payload_type(const char* rtpmap) {
  const std::string v = rtpmap ? rtpmap : "";
  const auto space = v.find(' ');
  if (space == std::string::npos) return "";
  const std::string encoding = v.substr(space + 1, 5);
  return g_ascii_strncasecmp(encoding.c_str(), "H264/", 5) == 0 ? v.substr(0, space) : "";
}

// The fmtp attribute's payload type and its parameter text.
bool split_fmtp(const char* fmtp, std::string& pt, std::string& params) {
  const std::string v = fmtp ? fmtp : "";
  const auto space = v.find(' ');
  if (space == std::string::npos) return false;
  pt = v.substr(0, space);
  params = v.substr(space + 1);
  return true;
}

std::string profile_param(const std::string& params) {
  for (size_t at = 0; at <= params.size();) {
    size_t end = params.find(';', at);
    if (end == std::string::npos) end = params.size();
    std::string piece = params.substr(at, end - at);
    piece.erase(0, piece.find_first_not_of(' '));
    const std::string name = "profile-level-id=";
    if (g_ascii_strncasecmp(piece.c_str(), name.c_str(), name.size()) == 0) return piece.substr(name.size());
    at = end + 1;
  }
  return "";
}

H264Profiles h264_profiles(const GstSDPMessage* offer) {
  H264Profiles out(gst_sdp_message_medias_len(offer));
  for (guint m = 0; m < out.size(); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
    std::map<std::string, bool> h264;
    for (guint a = 0; const char* v = gst_sdp_media_get_attribute_val_n(media, "rtpmap", a); ++a)
      if (auto pt = h264_payload_type(v); !pt.empty()) h264[pt] = true;
    for (guint a = 0; const char* v = gst_sdp_media_get_attribute_val_n(media, "fmtp", a); ++a) {
      std::string pt, params;
      if (!split_fmtp(v, pt, params) || !h264.count(pt)) continue;
      if (auto profile = profile_param(params); !profile.empty()) out[m][pt] = profile;
    }
  }
  return out;
}

void echo_h264_profiles(const H264Profiles& offered, GstSDPMessage* answer) {
  for (guint m = 0; m < gst_sdp_message_medias_len(answer) && m < offered.size(); ++m) {
    if (offered[m].empty()) continue;
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
    std::map<std::string, bool> pending;  // H.264 payload types of the answer still to mend
    for (guint a = 0; const char* v = gst_sdp_media_get_attribute_val_n(media, "rtpmap", a); ++a)
      if (auto pt = h264_payload_type(v); !pt.empty() && offered[m].count(pt)) pending[pt] = true;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      std::string pt, params;
      if (g_strcmp0(attr->key, "fmtp") != 0 || !split_fmtp(attr->value, pt, params) || !pending.count(pt)) continue;
      pending.erase(pt);
      if (!profile_param(params).empty()) continue;
      const std::string value = pt + " " + params + ";profile-level-id=" + offered[m].at(pt);
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "fmtp", value.c_str());
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
    for (const auto& [pt, unused] : pending)
      gst_sdp_media_add_attribute(media, "fmtp", (pt + " profile-level-id=" + offered[m].at(pt)).c_str());
  }
}

}  // namespace

Viewer::~Viewer() {
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  {
    std::lock_guard lock(mu_);
    rtp_branch_.reset();
    channel_branch_.reset();
    for (GstWebRTCDataChannel* ch : channels_) {
      g_signal_handlers_disconnect_by_data(ch, this);
      gst_object_unref(ch);
    }
    channels_.clear();
  }
  if (bus_watch_) g_source_remove(bus_watch_);
  if (pipeline_) gst_object_unref(pipeline_);
}

bool Viewer::start(std::string& error) {
  decoder_ = pick_decoder(options_.decoder);
  if (decoder_.empty()) {
    error = "no H.264 decoder element (install gstreamer1.0-libav)";
    return false;
  }
  pipeline_ = gst_pipeline_new("viewer");
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  if (!webrtc_) {
    error = "the webrtcbin element is missing (install gstreamer1.0-plugins-bad and gstreamer1.0-nice)";
    return false;
  }
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", options_.latency_ms,
               nullptr);
  if (options_.relay_only) g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  if (!options_.stun_server.empty()) g_object_set(webrtc_, "stun-server", options_.stun_server.c_str(), nullptr);
  for (const std::string& turn : options_.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    if (!added) {
      error = "webrtcbin refused a TURN server URL";
      return false;
    }
  }

  // Gather on the given addresses only: tests run on loopback, which libnice
  // leaves out unless it is named.
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    if (ice) g_object_unref(ice);
    error = "webrtcbin's ICE agent is not libnice; cannot choose its addresses";
    return false;
  }
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  std::vector<std::string> addresses = options_.local_addresses;
  if (addresses.empty()) addresses.push_back("127.0.0.1");
  for (const std::string& a : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()) || !nice_agent_add_local_address(agent, &addr)) {
      g_object_unref(agent);
      error = "not a usable local address: " + a;
      return false;
    }
  }
  g_object_unref(agent);

  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Viewer::on_ice_candidate), this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Viewer::on_gathering_state), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&Viewer::on_connection_state), this);
  g_signal_connect(webrtc_, "on-new-transceiver", G_CALLBACK(&Viewer::on_new_transceiver), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Viewer::on_pad_added), this);
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&Viewer::on_data_channel), this);
  g_signal_connect(webrtc_, "deep-element-added", G_CALLBACK(&Viewer::on_element_added), this);
  GstBus* bus = gst_element_get_bus(pipeline_);
  bus_watch_ = gst_bus_add_watch(bus, &Viewer::on_bus, this);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the pipeline does not start";
    return false;
  }
  return true;
}

bool Viewer::handle(const json& m) {
  if (!m.is_object()) {
    emit_error("input line is not a JSON object");
    return true;
  }
  if (auto cmd = m.find("cmd"); cmd != m.end() && cmd->is_string()) {
    if (*cmd == "quit") return false;
    if (*cmd == "pli") {
      request_keyframe();
      return true;
    }
    emit_error("unknown command " + cmd->dump());
    return true;
  }
  auto kind = m.find("kind");
  if (kind == m.end() || !kind->is_string()) {
    emit_error("input line has neither \"kind\" nor \"cmd\"");
    return true;
  }
  if (*kind == "offer") {
    auto sdp = m.find("sdp");
    if (sdp == m.end() || !sdp->is_string()) {
      emit_error("offer without an \"sdp\" text");
      return true;
    }
    apply_offer(sdp->get<std::string>());
  } else if (*kind == "ice") {
    auto c = m.find("candidate");
    if (c == m.end() || !c->is_object()) {
      emit_error("ice without a \"candidate\" object");
      return true;
    }
    add_candidate(*c);
  } else {
    emit_error("unknown kind " + kind->dump());
  }
  return true;
}

void Viewer::apply_offer(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
    if (sdp) gst_sdp_message_free(sdp);
    emit_error("the offer is not SDP");
    return;
  }
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    emit_error("the offer has no media section");
    return;
  }
  {
    std::lock_guard lock(mu_);
    answered_ = false;
    mids_.clear();
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
      mids_.push_back(mid ? mid : std::to_string(i));
    }
  }
  std::string remote_ufrag, remote_pwd;
  ice_credentials(sdp, remote_ufrag, remote_pwd);
  const bool restart = !last_remote_ufrag_.empty() && remote_ufrag != last_remote_ufrag_;
  last_remote_ufrag_ = remote_ufrag;
  const H264Profiles offered_profiles = h264_profiles(sdp);
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
  gst_promise_wait(promise);
  std::string err = promise_error(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
  if (!err.empty()) {
    emit_error("set-remote-description: " + err);
    return;
  }

  promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  err = promise_error(promise);
  gst_promise_unref(promise);
  if (!answer) {
    emit_error("create-answer: " + (err.empty() ? std::string("no answer") : err));
    return;
  }

  if (restart) renew_ice_credentials(answer->sdp);
  echo_h264_profiles(offered_profiles, answer->sdp);

  promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
  gst_promise_wait(promise);
  err = promise_error(promise);
  gst_promise_unref(promise);
  if (!err.empty()) {
    gst_webrtc_session_description_free(answer);
    emit_error("set-local-description: " + err);
    return;
  }
  if (restart) restart_ice(remote_ufrag, remote_pwd, answer->sdp);
  gchar* answer_text = gst_sdp_message_as_text(answer->sdp);
  gst_webrtc_session_description_free(answer);
  std::vector<json> held;
  {
    std::lock_guard lock(mu_);
    emit({{"kind", "answer"}, {"sdp", answer_text}});
    answered_ = true;
    held.swap(held_);
    // Under the lock, so a candidate arriving now cannot overtake them.
    for (const json& line : held) emit(line);
  }
  g_free(answer_text);
}

// webrtcbin's RTP session sizes its RTCP interval from 5 % of the media
// rate it has seen (0.3 to 0.5 s at first), and after one early feedback
// packet the next NACK must wait for the next regular report: NACKs then
// wait past the jitter buffer's deadline and expire unsent. Report about
// every 100 ms from the moment the session exists, as a browser answers
// losses at once.
void Viewer::on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") == 0)
    // 20 kB/s of RTCP (an absolute value when at least 1) keeps the regular
    // interval near the minimum whatever the media rate.
    g_object_set(element, "rtcp-min-interval", guint64{100} * GST_MSECOND, "rtcp-fraction", 20000.0, nullptr);
}

void Viewer::ice_credentials(const GstSDPMessage* sdp, std::string& ufrag, std::string& pwd) {
  const char* u = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag");
  const char* p = gst_sdp_message_get_attribute_val(sdp, "ice-pwd");
  if (gst_sdp_message_medias_len(sdp) > 0) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, 0);
    if (const char* mu = gst_sdp_media_get_attribute_val(m, "ice-ufrag")) u = mu;
    if (const char* mp = gst_sdp_media_get_attribute_val(m, "ice-pwd")) p = mp;
  }
  ufrag = u ? u : "";
  pwd = p ? p : "";
}

// An answer to an ICE restart must carry new credentials (RFC 8839), which
// webrtcbin does not do by itself.
void Viewer::renew_ice_credentials(GstSDPMessage* answer) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto random_text = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(kChars[g_random_int_range(0, 64)]);
    return out;
  };
  const std::string ufrag = random_text(16), pwd = random_text(32);
  for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      const char* value = nullptr;
      if (g_strcmp0(attr->key, "ice-ufrag") == 0) value = ufrag.c_str();
      if (g_strcmp0(attr->key, "ice-pwd") == 0) value = pwd.c_str();
      if (!value) continue;
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, attr->key, value);
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
  }
}

// webrtcbin leaves its ICE agent as it was when the offerer restarts ICE,
// so the offerer's new checks could never complete. A browser restarts its
// side too: restart the one BUNDLE stream of webrtcbin's agent with the
// answer's new credentials and the offer's; the offerer's candidates, sent
// again after its restart, start the checks.
void Viewer::restart_ice(const std::string& remote_ufrag, const std::string& remote_pwd, const GstSDPMessage* answer) {
  std::string local_ufrag, local_pwd;
  ice_credentials(answer, local_ufrag, local_pwd);
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  bool ok = false;
  // BUNDLE: the agent has a single stream; libnice numbers streams from 1.
  for (guint id = 1; id < 8 && !ok; ++id) {
    gchar* u = nullptr;
    gchar* p = nullptr;
    if (!nice_agent_get_local_credentials(agent, id, &u, &p)) continue;
    g_free(u);
    g_free(p);
    ok = nice_agent_restart_stream(agent, id) &&
         nice_agent_set_local_credentials(agent, id, local_ufrag.c_str(), local_pwd.c_str()) &&
         nice_agent_set_remote_credentials(agent, id, remote_ufrag.c_str(), remote_pwd.c_str());
  }
  g_object_unref(agent);
  if (!ok) emit_error("could not restart webrtcbin's ICE stream");
}

void Viewer::add_candidate(const json& c) {
  std::string line;
  if (auto it = c.find("candidate"); it != c.end() && it->is_string()) line = it->get<std::string>();
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  // An empty candidate ends the peer's trickle; webrtcbin has no use for it.
  if (line.empty()) return;
  guint index = 0;
  if (auto it = c.find("sdpMLineIndex"); it != c.end() && it->is_number_unsigned()) {
    index = it->get<guint>();
  } else if (auto mid = c.find("sdpMid"); mid != c.end() && mid->is_string()) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < mids_.size(); ++i)
      if (mids_[i] == mid->get<std::string>()) index = static_cast<guint>(i);
  }
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", index, line.c_str());
}

void Viewer::request_keyframe() {
  std::lock_guard lock(mu_);
  if (!rtp_branch_) {
    emit_error("no RTP video to ask a keyframe for");
    return;
  }
  rtp_branch_->request_keyframe();
}

void Viewer::send_signal(json line) {
  std::lock_guard lock(mu_);
  if (answered_)
    emit(line);
  else
    held_.push_back(std::move(line));
}

void Viewer::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer p) {
  auto* self = static_cast<Viewer*>(p);
  std::string mid;
  {
    std::lock_guard lock(self->mu_);
    mid = mline < self->mids_.size() ? self->mids_[mline] : std::to_string(mline);
  }
  self->send_signal({{"kind", "ice"}, {"candidate", {{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", mline}}}});
}

void Viewer::on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer p) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto* self = static_cast<Viewer*>(p);
  std::string mid;
  {
    std::lock_guard lock(self->mu_);
    mid = self->mids_.empty() ? "0" : self->mids_[0];
  }
  // End of candidates, the way browsers say it.
  self->send_signal({{"kind", "ice"}, {"candidate", {{"candidate", ""}, {"sdpMid", mid}, {"sdpMLineIndex", 0}}}});
}

void Viewer::on_connection_state(GstElement* webrtc, GParamSpec*, gpointer p) {
  auto* self = static_cast<Viewer*>(p);
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  std::lock_guard lock(self->mu_);
  const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  if (connected && !self->connected_) emit({{"event", "connected"}});
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) emit_error("the peer connection failed");
  self->connected_ = connected;
}

void Viewer::on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer) {
  GstCaps* caps = gst_caps_from_string(kVideoPreferences);
  g_object_set(trans, "do-nack", TRUE, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);
}

void Viewer::on_pad_added(GstElement*, GstPad* pad, gpointer p) {
  auto* self = static_cast<Viewer*>(p);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  std::lock_guard lock(self->mu_);
  if (self->rtp_branch_) {
    emit_error("a second incoming track; only one is decoded");
    return;
  }
  std::string error;
  DecodeBranch* branch =
      DecodeBranch::create(self->pipeline_, DecodeBranch::Input::Rtp, self->decoder_, "rtp", error);
  if (!branch) {
    emit_error(error);
    return;
  }
  self->rtp_branch_.reset(branch);
  branch->sync_state();
  GstPad* sink = branch->sink_pad();
  if (gst_pad_link(pad, sink) != GST_PAD_LINK_OK) emit_error("cannot link the incoming track to its decoder");
  gst_object_unref(sink);
}

void Viewer::on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer p) {
  auto* self = static_cast<Viewer*>(p);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  const std::string name = label ? label : "";
  g_free(label);
  std::lock_guard lock(self->mu_);
  self->channels_.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
  emit({{"event", "channel"}, {"label", name}});
  if (name != "video" || self->channel_branch_) return;
  std::string error;
  DecodeBranch* branch =
      DecodeBranch::create(self->pipeline_, DecodeBranch::Input::AccessUnits, self->decoder_, "channel", error);
  if (!branch) {
    emit_error(error);
    return;
  }
  self->channel_branch_.reset(branch);
  branch->sync_state();
  g_signal_connect(channel, "on-message-data", G_CALLBACK(&Viewer::on_channel_data), self);
}

void Viewer::on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer p) {
  auto* self = static_cast<Viewer*>(p);
  if (!bytes) return;
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  std::vector<ChunkAssembler::Frame> ready;
  std::lock_guard lock(self->mu_);
  if (auto err = self->assembler_.add(std::span<const uint8_t>(data, size), ready)) emit_error("video chunk: " + *err);
  if (!self->channel_branch_) return;
  for (const auto& f : ready) self->channel_branch_->push_access_unit(f.data, f.keyframe);
}

gboolean Viewer::on_bus(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &err, &debug);
      emit_error(std::string(GST_OBJECT_NAME(message->src)) + ": " + (err ? err->message : "error"));
    } else {
      gst_message_parse_warning(message, &err, &debug);
      std::cerr << "viewer: warning from " << GST_OBJECT_NAME(message->src) << ": " << (err ? err->message : "")
                << "\n";
    }
    if (err) g_error_free(err);
    g_free(debug);
  }
  return TRUE;
}

}  // namespace kelvo::viewer
