#include "rtc/ice_transport.h"

#include <nice/agent.h>
#include <sys/socket.h>

#include "common/log.h"
#include "rtc/candidate_line.h"

namespace kelvo::rtc {
namespace {

constexpr guint kComponent = 1;

// The default UDP receive buffer (about 200 KB) holds well under a hundred
// datagrams. A peer sending a full SCTP window arrives faster than the net
// thread reads while it is busy sending, and the kernel drops the rest, the
// peer's consent checks among them: libnice fails a connection whose consent
// went unanswered for 10 s. The kernel caps the size at net.core.rmem_max.
constexpr int kReceiveBufferBytes = 4 << 20;

void widen_receive_buffer(NiceAgent* agent, guint stream) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, kComponent);
  if (!socket) return;
  const int fd = g_socket_get_fd(socket);
  if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  g_object_unref(socket);
}

IceState map_state(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING:
      return IceState::Checking;
    case NICE_COMPONENT_STATE_CONNECTED:
      return IceState::Connected;
    case NICE_COMPONENT_STATE_READY:
      return IceState::Completed;
    case NICE_COMPONENT_STATE_FAILED:
      return IceState::Failed;
    default:
      return IceState::New;
  }
}

NiceRelayType relay_type(IceServerUrl::Kind kind) {
  switch (kind) {
    case IceServerUrl::Kind::TurnTcp:
      return NICE_RELAY_TYPE_TURN_TCP;
    case IceServerUrl::Kind::TurnTls:
      return NICE_RELAY_TYPE_TURN_TLS;
    default:
      return NICE_RELAY_TYPE_TURN_UDP;
  }
}

}  // namespace

Result<std::unique_ptr<IceTransport>> IceTransport::create(GMainContext* ctx, const Settings& s, Listener& listener) {
  NiceAgent* agent = nice_agent_new_full(
      ctx, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent) return make_error("cannot create the ICE agent");
  g_object_set(agent, "controlling-mode", s.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE,
               "force-relay", s.relay_only ? TRUE : FALSE, nullptr);
  for (const std::string& a : s.local_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str())) {
      g_object_unref(agent);
      return make_error("bad local address \"{}\"", a);
    }
    nice_agent_add_local_address(agent, &addr);
  }
  const guint stream = nice_agent_add_stream(agent, 1);
  if (stream == 0) {
    g_object_unref(agent);
    return make_error("cannot add the ICE stream");
  }
  if (s.port_min || s.port_max) nice_agent_set_port_range(agent, stream, kComponent, s.port_min, s.port_max);
  std::unique_ptr<IceTransport> t(new IceTransport(agent, stream, listener));
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(&IceTransport::on_candidate), t.get());
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&IceTransport::on_gathered), t.get());
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(&IceTransport::on_state), t.get());
  nice_agent_attach_recv(agent, stream, kComponent, ctx, &IceTransport::on_recv, t.get());
  return t;
}

IceTransport::IceTransport(NiceAgent* agent, unsigned stream, Listener& listener)
    : agent_(agent), stream_(stream), listener_(listener) {}

IceTransport::~IceTransport() {
  if (!vanished_) nice_agent_attach_recv(agent_, stream_, kComponent, nullptr, nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  // Releases TURN allocations first; the last reference goes when that is done.
  nice_agent_close_async(
      agent_, [](GObject* agent, GAsyncResult*, gpointer) { g_object_unref(agent); }, nullptr);
}

void IceTransport::set_servers(const std::vector<ResolvedIceServer>& servers) {
  bool have_stun = false;
  for (const ResolvedIceServer& s : servers) {
    if (s.kind == IceServerUrl::Kind::Stun) {
      if (have_stun) continue;  // libnice takes one STUN server
      have_stun = true;
      g_object_set(agent_, "stun-server", s.ip.c_str(), "stun-server-port", guint{s.port}, nullptr);
    } else {
      nice_agent_set_relay_info(agent_, stream_, kComponent, s.ip.c_str(), s.port, s.username.c_str(),
                                s.credential.c_str(), relay_type(s.kind));
    }
  }
}

Result<void> IceTransport::gather() {
  if (gathering_) return success();
  if (!nice_agent_gather_candidates(agent_, stream_))
    return make_error("ICE gathering failed (no free port in the configured range?)");
  gathering_ = true;
  return success();
}

Result<void> IceTransport::restart() {
  if (!nice_agent_restart_stream(agent_, stream_)) return make_error("ICE restart failed");
  return success();
}

std::vector<std::string> IceTransport::local_candidates() const {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, kComponent);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c)) {
      out.push_back(candidate::from_nice_line(sdp));
      g_free(sdp);
    }
    nice_candidate_free(c);
  }
  g_slist_free(list);
  return out;
}

std::string IceTransport::local_ufrag() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::string out = ufrag ? ufrag : "";
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::string IceTransport::local_pwd() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::string out = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  return out;
}

Result<void> IceTransport::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str()))
    return make_error("the remote ICE credentials were refused");
  return success();
}

Result<void> IceTransport::add_remote_candidate(const std::string& nice_line) {
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, nice_line.c_str());
  if (!c) return make_error("cannot parse the remote candidate");
  GSList* list = g_slist_append(nullptr, c);
  const int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
  g_slist_free(list);
  nice_candidate_free(c);
  if (added < 0) return make_error("the remote candidate was refused");
  return success();
}

void IceTransport::vanish_for_test() {
  if (vanished_) return;
  vanished_ = true;
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_remove_stream(agent_, stream_);
}

void IceTransport::remote_gathering_done() { nice_agent_peer_candidate_gathering_done(agent_, stream_); }

bool IceTransport::send(std::span<const uint8_t> d) {
  if (vanished_ || refuse_sends_.load()) return false;
  if (drop_outgoing_.load()) return true;
  return nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(d.size()),
                         reinterpret_cast<const gchar*>(d.data())) == static_cast<gint>(d.size());
}

void IceTransport::on_candidate(NiceAgent* agent, void* candidate, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(candidate));
  if (!sdp) return;
  std::string line = candidate::from_nice_line(sdp);
  g_free(sdp);
  t->listener_.on_local_candidate(std::move(line));
}

void IceTransport::on_gathered(NiceAgent*, unsigned stream, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (stream == t->stream_) t->listener_.on_gathering_done();
}

void IceTransport::on_state(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (stream != t->stream_ || component != kComponent) return;
  LOG_DEBUG("rtc::ice", "component state {}", nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) widen_receive_buffer(t->agent_, stream);
  t->listener_.on_ice_state(map_state(state));
}

void IceTransport::on_recv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  static_cast<IceTransport*>(self)->listener_.on_ice_datagram(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), len));
}

}  // namespace kelvo::rtc
