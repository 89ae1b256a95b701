#include "rtc/sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/log.h"
#include "rtc/dtls_transport.h"
#include "rtc/net_thread.h"

namespace kelvo::rtc {
namespace {

constexpr uint16_t kStreams = 1024;
constexpr uint32_t kHeartbeatMs = 2000;

// Transports whose address usrsctp may still hand to the output callback.
// Never destroyed: the net thread outlives the static destructors at exit,
// and a teardown running then still looks here.
std::unordered_set<SctpTransport*>& live() {
  static auto* set = new std::unordered_set<SctpTransport*>;
  return *set;
}

template <class T>
bool set_opt(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

int sctp_conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* t = static_cast<SctpTransport*>(addr);
  if (live().count(t)) t->output(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), length));
  return 0;
}

SctpTransport::SctpTransport(DtlsTransport& dtls, Listener& listener, uint16_t local_port, uint16_t remote_port,
                             size_t max_receive)
    : dtls_(dtls), listener_(listener), local_port_(local_port), remote_port_(remote_port), max_receive_(max_receive) {}

SctpTransport::~SctpTransport() { close(true); }

void SctpTransport::output(std::span<const uint8_t> packet) {
  if (packet.size() >= last_common_header_.size()) {
    std::copy_n(packet.begin(), last_common_header_.size(), last_common_header_.begin());
    sent_any_ = true;
  }
  (void)dtls_.send(packet);
}

void SctpTransport::send_unrecognized_chunk_for_test() {
  if (!sent_any_) return;
  // Our ports and the peer's verification tag, a zero checksum, then chunk
  // type 0x41: its top bits 01 ask the receiver to skip it and report it.
  std::vector<uint8_t> packet(last_common_header_.begin(), last_common_header_.end());
  std::fill(packet.begin() + 8, packet.end(), 0);
  packet.insert(packet.end(), {0x41, 0x00, 0x00, 0x04});
  const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, sizeof crc);
  (void)dtls_.send(packet);
}

Result<void> SctpTransport::start() {
  usrsctp_register_address(this);
  live().insert(this);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::on_receive, &SctpTransport::on_send_space,
                         1, this);
  if (!sock_) return make_error("cannot open the SCTP socket (errno {})", errno);
  usrsctp_set_non_blocking(sock_, 1);

  const int on = 1;
  bool ok = set_opt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) && set_opt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  ok = ok && set_opt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  ok = ok && set_opt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_SEND_FAILED_EVENT,
                        SCTP_SHUTDOWN_EVENT, SCTP_REMOTE_ERROR}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && set_opt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  // Large enough for a 1 MiB message as one non-blocking send.
  const int buf = static_cast<int>(kSendBuffer);
  ok = ok && set_opt(sock_, SOL_SOCKET, SO_SNDBUF, buf) && set_opt(sock_, SOL_SOCKET, SO_RCVBUF, buf);
  // First come, first served: acknowledgement order follows hand-off order,
  // which the ledger relies on.
  sctp_assoc_value ss{};
  ss.assoc_id = SCTP_ALL_ASSOC;
  ss.assoc_value = SCTP_SS_FIRST_COME;
  ok = ok && set_opt(sock_, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, ss);
  if (!ok) return make_error("cannot configure the SCTP socket (errno {})", errno);

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port_);
  local.sconn_addr = this;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return make_error("cannot bind SCTP port {} (errno {})", local_port_, errno);
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return make_error("cannot start the SCTP association (errno {})", errno);
  return success();
}

void SctpTransport::receive(std::span<const uint8_t> packet) {
  if (!sock_) return;
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
}

SctpTransport::SendResult SctpTransport::send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data,
                                              uint64_t user_bytes, const SendOptions& opts) {
  if (!sock_ || !up_) return SendResult::Failed;
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = opts.unordered ? SCTP_UNORDERED : 0;
  spa.sendv_sndinfo.snd_context = ledger_.next_id();
  if (opts.policy != SendOptions::Policy::Reliable) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy =
        opts.policy == SendOptions::Policy::Lifetime ? SCTP_PR_SCTP_TTL : SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = opts.value;
  }
  const ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::WouldBlock;
    LOG_WARN("rtc::sctp", "send on stream {} failed (errno {})", sid, errno);
    return SendResult::Failed;
  }
  ledger_.handed(sid, data.size(), user_bytes);
  return SendResult::Sent;
}

Result<void> SctpTransport::reset_stream(uint16_t sid) {
  if (!sock_ || !up_) return make_error("the association is not up");
  const size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> buf(len);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = sid;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(len)) != 0)
    return make_error("cannot reset stream {} (errno {})", sid, errno);
  return success();
}

void SctpTransport::close(bool abort) {
  if (!sock_) {
    if (live().erase(this)) usrsctp_deregister_address(this);
    return;
  }
  if (abort) {
    linger l{1, 0};
    set_opt(sock_, SOL_SOCKET, SO_LINGER, l);
  }
  usrsctp_close(sock_);
  sock_ = nullptr;
  usrsctp_deregister_address(this);
  live().erase(this);
  alive_.reset();
  deferred_.clear();
  ledger_.clear();
  up_ = false;
}

// One drain step for everything usrsctp reported during one call into it.
void SctpTransport::defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  NetThread::instance().post([this, weak = std::weak_ptr<int>(alive_)] {
    if (!weak.lock()) return;
    drain_scheduled_ = false;
    std::vector<std::function<void()>> batch;
    batch.swap(deferred_);
    for (auto& fn : batch) {
      if (weak.expired()) return;  // a step closed us
      fn();
    }
  });
}

int SctpTransport::on_receive(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo info,
                              int flags, void* p) {
  auto* self = static_cast<SctpTransport*>(p);
  if (!data) {
    // The association is gone for good.
    self->defer([self] { self->went_down(true); });
    return 1;
  }
  std::vector<uint8_t> copy(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
  free(data);
  if (flags & MSG_NOTIFICATION) {
    self->defer([self, copy = std::move(copy)] { self->handle_notification(copy.data(), copy.size()); });
  } else {
    const uint16_t sid = info.rcv_sid;
    const uint32_t ppid = ntohl(info.rcv_ppid);
    const bool eor = flags & MSG_EOR;
    self->defer([self, sid, ppid, eor, copy = std::move(copy)] {
      self->handle_data(sid, ppid, copy.data(), copy.size(), eor);
    });
  }
  return 1;
}

int SctpTransport::on_send_space(struct socket*, uint32_t sb_free, void* p) {
  auto* self = static_cast<SctpTransport*>(p);
  self->defer([self, sb_free] {
    self->listener_.on_acked(self->ledger_.on_buffer_free(kSendBuffer, sb_free));
    self->listener_.on_writable();
  });
  return 1;
}

void SctpTransport::handle_data(uint16_t sid, uint32_t ppid, const uint8_t* data, size_t len, bool eor) {
  Partial& p = partial_[sid];
  if (!p.discarding) {
    if (p.bytes.size() + len > max_receive_) {
      // Too big to reassemble: drop the rest of it and tell the channel.
      p.bytes.clear();
      p.bytes.shrink_to_fit();
      p.discarding = true;
      listener_.on_sctp_oversized(sid);
    } else {
      p.bytes.insert(p.bytes.end(), data, data + len);
    }
  }
  if (!eor) return;
  const bool whole = !p.discarding;
  std::vector<uint8_t> msg = std::move(p.bytes);
  partial_.erase(sid);
  if (whole) listener_.on_sctp_message(sid, ppid, std::move(msg));
}

void SctpTransport::handle_notification(const uint8_t* data, size_t len) {
  const auto* n = reinterpret_cast<const sctp_notification*>(data);
  if (len < sizeof(n->sn_header)) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (len < sizeof(sctp_assoc_change)) return;
      const uint16_t state = n->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP && !up_ && !down_) {
        up_ = true;
        apply_path_params();
        listener_.on_sctp_up();
      } else if (state == SCTP_COMM_LOST || state == SCTP_CANT_STR_ASSOC) {
        went_down(false);
      } else if (state == SCTP_SHUTDOWN_COMP) {
        went_down(true);
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      went_down(true);
      break;
    case SCTP_REMOTE_ERROR: {
      // An ERROR chunk reports a problem (RFC 4960 §3.3.10); only an ABORT
      // or a lost association ends it, and those arrive as COMM_LOST.
      ++remote_errors_;
      LOG_WARN("rtc::sctp", "the peer reported an SCTP error; keeping the association");
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = n->sn_strreset_event;
      if (len < sizeof(sctp_stream_reset_event)) return;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      const size_t count = (std::min<size_t>(ev.strreset_length, len) - sizeof(sctp_stream_reset_event)) / 2;
      for (size_t i = 0; i < count; ++i) {
        const uint16_t sid = ev.strreset_stream_list[i];
        if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) listener_.on_stream_reset(sid, true);
        if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) listener_.on_stream_reset(sid, false);
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      listener_.on_acked(ledger_.dry());
      break;
    case SCTP_SEND_FAILED_EVENT:
      if (len < sizeof(sctp_send_failed_event)) return;
      listener_.on_acked(ledger_.abandoned(n->sn_send_failed_event.ssfe_info.snd_context));
      break;
    default:
      break;
  }
}

void SctpTransport::apply_path_params() {
  sctp_paddrparams params{};
  auto* addr = reinterpret_cast<sockaddr_conn*>(&params.spp_address);
  addr->sconn_family = AF_CONN;
  addr->sconn_port = htons(remote_port_);
  addr->sconn_addr = this;
  params.spp_assoc_id = SCTP_ALL_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = static_cast<uint32_t>(dtls_.data_mtu());
  params.spp_hbinterval = kHeartbeatMs;
  if (!set_opt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params))
    LOG_WARN("rtc::sctp", "cannot set the path MTU to {} (errno {})", params.spp_pathmtu, errno);
}

void SctpTransport::went_down(bool graceful) {
  if (down_) return;
  down_ = true;
  up_ = false;
  ledger_.clear();
  listener_.on_sctp_down(graceful);
}

}  // namespace kelvo::rtc
