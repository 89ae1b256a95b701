// PeerConnection on the net thread: descriptions applied to the transports,
// transport events turned into states, teardown.
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "rtc/candidate_line.h"
#include "rtc/net_thread.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"

namespace kelvo::rtc {
namespace {

constexpr unsigned kSilenceCheckMs = 1000;
constexpr size_t kMaxEarlyDtlsBytes = 1 << 16;  // a ClientHello flight or a few

}  // namespace

Result<void> PeerConnection::ensure_ice(bool controlling) {
  if (ice_) return success();
  IceTransport::Settings s;
  s.controlling = controlling;
  s.port_min = config_.port_min;
  s.port_max = config_.port_max;
  s.local_addresses = config_.local_addresses;
  s.relay_only = config_.relay_only;
  auto ice = IceTransport::create(NetThread::instance().context(), s, *this);
  if (!ice) return ice.error();
  ice_ = std::move(*ice);
  if (hold_ice_for_test_) ice_->refuse_sends_for_test(true);
  return success();
}

Result<void> PeerConnection::apply_answer(const std::string& text) {
  if (is_answerer_) return make_error("expected an offer");
  if (!ice_ || offer_version_ == 0) return make_error("no local offer to answer");
  if (remote_ && restart_offers_ == 0) return make_error("a remote description is already set");
  auto d = sdp::parse_answer(text, offer_shape_);
  if (!d) return d.error().context("bad answer");
  if (remote_) {
    // Answers come back in offer order, so the last one carries the
    // credentials the peer now uses; an earlier one is applied on the way.
    // One whose credentials were applied before is a replay of an old
    // answer and must not take the connection back to them.
    if (std::find(applied_remote_ufrags_.begin(), applied_remote_ufrags_.end(), d->ice_ufrag) !=
        applied_remote_ufrags_.end())
      return make_error("stale answer: its ICE credentials were answered before");
    if (auto r = apply_restart(*d); !r) return r;
    --restart_offers_;
    restart_answered();
    return success();
  }
  // The answerer picked its role; we take the other one.
  const auto role = d->setup == sdp::Setup::Active ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
  video_binds_ = d->video && d->video->binds;
  if (d->video && sender())
    LOG_INFO("rtc", "video {} by the peer (nack {}, remb {})", video_binds_ ? "accepted" : "rejected", d->video->nack,
             d->video->remb);
  return apply_remote_common(*d, role);
}

Result<void> PeerConnection::apply_offer(const std::string& text) {
  if (offer_version_ != 0) return make_error("expected an answer");
  auto d = sdp::parse_offer(text);
  if (!d) return d.error().context("bad offer");
  if (remote_) {
    if (d->ice_ufrag == remote_->ice_ufrag) return make_error("renegotiation is not supported");
    if (auto r = ice_->restart(); !r) return r;
    reannounce_ = true;
    return apply_restart(*d);
  }
  is_answerer_ = true;
  if (auto r = ensure_ice(false); !r) return r;
  // Our answer says setup:active.
  return apply_remote_common(*d, DtlsTransport::Role::Client);
}

Result<void> PeerConnection::apply_remote_common(const sdp::RemoteDescription& d, DtlsTransport::Role role) {
  if (auto r = ice_->set_remote_credentials(d.ice_ufrag, d.ice_pwd); !r) return r;
  remember_remote_ufrag(d.ice_ufrag);
  dtls_ = std::make_unique<DtlsTransport>(NetThread::instance().context(), NetThread::instance().certificate(), *ice_,
                                          static_cast<DtlsTransport::Listener&>(*this));
  if (auto r = dtls_->start(role, d.fingerprints); !r) return r;
  LOG_DEBUG("rtc", "connection phase: answer applied at {} ms", uptime_ms());
  role_ = role;
  remote_sctp_port_ = d.sctp_port;
  remote_max_message_.store(d.max_message_size);
  remote_ = d;
  assign_stream_ids(role);
  has_remote_.store(true);
  for (const std::string& c : d.candidates)
    if (auto line = candidate::to_nice_line(c)) (void)add_candidate_net(*line);
  if (d.end_of_candidates) ice_->remote_gathering_done();
  if (ice_connected_) {
    dtls_->on_ice_connected();
  } else {
    ice_timer_.start(NetThread::instance().context(), static_cast<unsigned>(config_.timeouts.ice_after_answer.count()),
                     [this] {
                       if (!ice_connected_) fail("ICE did not connect");
                       return false;
                     });
  }
  // With trickle ICE a check list never fails until the peer says it has
  // sent every candidate; assume so after a while.
  trickle_timer_.start(NetThread::instance().context(), static_cast<unsigned>(config_.timeouts.trickle_end.count()),
                       [this] {
                         if (ice_) ice_->remote_gathering_done();
                         return false;
                       });
  std::vector<std::vector<uint8_t>> early;
  early.swap(early_dtls_);
  early_dtls_bytes_ = 0;
  for (const auto& datagram : early)
    if (dtls_) dtls_->receive(datagram);
  return success();
}

Result<void> PeerConnection::start_gathering(std::vector<ResolvedIceServer> servers) {
  ice_->set_servers(servers);
  gathering_started_ = true;
  if (auto r = ice_->gather(); !r) return r;
  update_state();
  return success();
}

void PeerConnection::remember_remote_ufrag(const std::string& ufrag) {
  applied_remote_ufrags_.push_back(ufrag);
  if (applied_remote_ufrags_.size() > kRememberedRemoteUfrags) applied_remote_ufrags_.pop_front();
}

Result<void> PeerConnection::apply_restart(const sdp::RemoteDescription& d) {
  if (auto r = ice_->set_remote_credentials(d.ice_ufrag, d.ice_pwd); !r) return r;
  remember_remote_ufrag(d.ice_ufrag);
  remote_->ice_ufrag = d.ice_ufrag;
  remote_->ice_pwd = d.ice_pwd;
  LOG_INFO("rtc::ice", "ICE restart: new remote credentials applied");
  for (const std::string& c : d.candidates)
    if (auto line = candidate::to_nice_line(c)) (void)add_candidate_net(*line);
  if (d.end_of_candidates) ice_->remote_gathering_done();
  trickle_timer_.start(NetThread::instance().context(), static_cast<unsigned>(config_.timeouts.trickle_end.count()),
                       [this] {
                         if (ice_) ice_->remote_gathering_done();
                         return false;
                       });
  return success();
}

// Our restart answered: our candidates go out again, since libnice keeps
// them through a restart but does not announce them anew, and the peer
// dropped them with its old generation. Sent any earlier (say when the
// offer is set locally), they can reach the peer before the offer does and
// land in the generation it is about to drop. They go out after every
// answer, not only once every offer has its answer: an offer the peer never
// answers would otherwise keep them back for good; one more answer to come
// just means they go out once more.
void PeerConnection::restart_answered() { announce_local_candidates(); }

void PeerConnection::announce_local_candidates() {
  if (!ice_ || !gathering_started_) return;
  for (std::string& line : ice_->local_candidates()) on_local_candidate(std::move(line));
  on_gathering_done();
}

Result<void> PeerConnection::add_candidate_net(const std::string& line) {
  if (!ice_) return make_error("no ICE transport");
  if (auto r = ice_->add_remote_candidate(line); !r) {
    LOG_DEBUG("rtc::ice", "remote candidate refused: {}", r.error().message());
    return r;
  }
  return success();
}

void PeerConnection::assign_stream_ids(DtlsTransport::Role role) {
  std::lock_guard lock(mu_);
  std::vector<bool> used(65536, false);
  for (const auto& ch : channels_) {
    if (auto id = ch->id()) used[*id] = true;
    if (ch->init().negotiated_id) used[*ch->init().negotiated_id] = true;
  }
  // RFC 8832: the DTLS client takes even ids, the server odd ones.
  uint32_t next = role == DtlsTransport::Role::Client ? 0 : 1;
  for (const auto& ch : channels_) {
    if (ch->id()) continue;
    if (ch->init().negotiated_id) {
      ch->set_id(*ch->init().negotiated_id);
      continue;
    }
    while (next < 65535 && used[next]) next += 2;
    if (next >= 65535) break;
    used[next] = true;
    ch->set_id(static_cast<uint16_t>(next));
  }
}

void PeerConnection::set_state(PeerState s) {
  const PeerState cur = state_.load();
  if (cur == s || cur == PeerState::Failed || cur == PeerState::Closed) return;
  state_.store(s);
  LOG_DEBUG("rtc", "peer connection state {}", to_string(s));
  events_->push([weak = weak_from_this(), s]() -> awaitable<void> {
    if (auto self = weak.lock()) {
      StateHandler h;
      {
        std::lock_guard lock(self->mu_);
        h = self->on_state_;
      }
      if (h) h(s);
    }
    co_return;
  });
}

void PeerConnection::update_state() {
  if (net_torn_down_) return;
  if (ice_connected_ && dtls_ && dtls_->connected()) {
    set_state(disconnected_ ? PeerState::Disconnected : PeerState::Connected);
  } else if (gathering_requested_ || ice_state_ == IceState::Checking) {
    set_state(PeerState::Connecting);
  }
}

void PeerConnection::fail(const std::string& why) {
  LOG_WARN("rtc", "peer connection failed: {}", why);
  teardown(PeerState::Failed, why);
}

void PeerConnection::teardown(PeerState final_state, std::optional<std::string> error) {
  if (net_torn_down_) return;
  net_torn_down_ = true;
  closing_.store(true);
  const PeerState prev = state_.load();
  const bool report = prev != PeerState::Failed && prev != PeerState::Closed;
  if (report) state_.store(final_state);
  ice_timer_.cancel();
  dtls_timer_.cancel();
  trickle_timer_.cancel();
  silence_timer_.cancel();
  report_timer_.cancel();
  // The write path may run on another thread: stop it before ICE goes.
  if (auto s = sender()) s->stop();
  // close_notify first, so the peer sees a clean goodbye; what SCTP emits
  // after that is dropped.
  if (dtls_) dtls_->shutdown();
  if (sctp_) sctp_->close(true);
  // We may be inside a callback of one of these: free them a step later.
  post_net([this] {
    sctp_.reset();
    dtls_.reset();
    ice_.reset();
    srtp_.reset();
  });

  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    channels = channels_;
  }
  for (const auto& ch : channels) {
    if (error && ch->state() != ChannelState::Closed) ch->deliver_error(*error);
    ch->finish_closed();
  }
  if (report) {
    events_->push([weak = weak_from_this(), final_state]() -> awaitable<void> {
      if (auto self = weak.lock()) {
        StateHandler h;
        {
          std::lock_guard lock(self->mu_);
          h = self->on_state_;
        }
        if (h) h(final_state);
      }
      co_return;
    });
  }
  // Completion after the events above: close() callers resume last.
  events_->push([weak = weak_from_this(), raw = this]() -> awaitable<void> {
    (void)raw;
    if (auto self = weak.lock()) {
      std::vector<std::function<void()>> waiters;
      {
        std::lock_guard lock(self->mu_);
        self->torn_down_ = true;
        waiters.swap(self->close_waiters_);
      }
      for (auto& w : waiters) w();
    }
    co_return;
  });
}

void PeerConnection::vanish_for_test() {
  post_net([this] {
    if (!ice_) return;
    ice_->vanish_for_test();
    silence_timer_.cancel();
    ice_timer_.cancel();
    dtls_timer_.cancel();
    trickle_timer_.cancel();
  });
}

void PeerConnection::abort_association_for_test() {
  post_net([this] {
    if (sctp_) sctp_->close(true);
  });
}

void PeerConnection::send_unrecognized_sctp_chunk_for_test() {
  post_net([this] {
    if (sctp_) sctp_->send_unrecognized_chunk_for_test();
  });
}

void PeerConnection::renegotiate_dtls_for_test() {
  post_net([this] {
    if (dtls_) dtls_->renegotiate_for_test();
  });
}

void PeerConnection::drop_outgoing_for_test(bool drop) {
  post_net([this, drop] {
    if (ice_) ice_->drop_outgoing_for_test(drop);
  });
}

void PeerConnection::hold_ice_until_peer_dtls_for_test() {
  post_net([this] {
    hold_ice_for_test_ = true;
    if (ice_) ice_->refuse_sends_for_test(true);
  });
}

void PeerConnection::on_local_candidate(std::string line) {
  events_->push([weak = weak_from_this(), line = std::move(line)]() -> awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    CandidateHandler h;
    {
      std::lock_guard lock(self->mu_);
      h = self->on_candidate_;
    }
    // Named: GCC 12 may destroy temporaries of a co_await operand twice.
    std::optional<CandidateInit> c = CandidateInit{line, std::string("0"), uint16_t{0}};
    if (h) co_await h(std::move(c));
  });
}

void PeerConnection::on_gathering_done() {
  events_->push([weak = weak_from_this()]() -> awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    CandidateHandler h;
    {
      std::lock_guard lock(self->mu_);
      h = self->on_candidate_;
    }
    std::optional<CandidateInit> none;
    if (h) co_await h(std::move(none));
  });
}

void PeerConnection::on_ice_state(IceState s) {
  if (net_torn_down_ || s == ice_state_) return;
  if (hold_ice_for_test_ && (s == IceState::Connected || s == IceState::Completed)) {
    held_ice_state_ = s;
    return;
  }
  ice_state_ = s;
  events_->push([weak = weak_from_this(), s]() -> awaitable<void> {
    if (auto self = weak.lock()) {
      IceStateHandler h;
      {
        std::lock_guard lock(self->mu_);
        h = self->on_ice_state_;
      }
      if (h) h(s);
    }
    co_return;
  });
  if (s == IceState::Failed) {
    fail("ICE failed");
    return;
  }
  if ((s == IceState::Connected || s == IceState::Completed) && !ice_connected_) {
    ice_connected_ = true;
    LOG_DEBUG("rtc", "connection phase: ICE connected at {} ms", uptime_ms());
    last_rx_ = std::chrono::steady_clock::now();
    ice_timer_.cancel();
    if (dtls_) {
      dtls_->on_ice_connected();
      if (!dtls_->connected()) {
        dtls_timer_.start(NetThread::instance().context(),
                          static_cast<unsigned>(config_.timeouts.dtls_after_ice.count()), [this] {
                            if (!dtls_ || !dtls_->connected()) fail("DTLS did not connect");
                            return false;
                          });
      }
    }
    silence_timer_.start(NetThread::instance().context(), kSilenceCheckMs, [this] {
      on_silence_check();
      return true;
    });
  }
  update_state();
}

void PeerConnection::on_silence_check() {
  if (net_torn_down_ || disconnected_) return;
  if (std::chrono::steady_clock::now() - last_rx_ > config_.timeouts.silence) {
    disconnected_ = true;
    update_state();
  }
}

void PeerConnection::on_ice_datagram(std::span<const uint8_t> d) {
  if (net_torn_down_ || d.empty()) return;
  last_rx_ = std::chrono::steady_clock::now();
  if (disconnected_) {
    disconnected_ = false;
    update_state();
  }
  // Datagrams before the remote description have no session yet.
  switch (classify_datagram(d)) {
    case DatagramKind::Dtls:
      if (dtls_) {
        dtls_->receive(d);
      } else if (early_dtls_bytes_ + d.size() <= kMaxEarlyDtlsBytes) {
        early_dtls_.emplace_back(d.begin(), d.end());
        early_dtls_bytes_ += d.size();
      }
      if (hold_ice_for_test_) {
        hold_ice_for_test_ = false;
        if (ice_) ice_->refuse_sends_for_test(false);
        if (auto held = std::exchange(held_ice_state_, std::nullopt)) on_ice_state(*held);
      }
      break;
    case DatagramKind::Rtcp:
      if (srtp_) on_srtcp(d);
      break;
    case DatagramKind::Rtp:  // we send media only; the test receiver takes it
      if (srtp_ && test_rtp_) on_srtp(d);
      break;
    case DatagramKind::Other:
      ++dropped_datagrams_;
      break;
  }
}

void PeerConnection::start_srtp() {
  const std::string name = dtls_->srtp_profile_name();
  if (name.empty()) {
    LOG_WARN("rtc::dtls", "the peer negotiated no SRTP profile; media cannot flow");
    return;
  }
  auto profile = srtp_profile_from_name(name);
  if (!profile) {
    LOG_WARN("rtc::dtls", "{}", profile.error().message());
    return;
  }
  auto material = dtls_->export_srtp_material(srtp_exporter_length(*profile));
  if (!material) return fail(material.error().message());
  auto keys = split_srtp_keys(*profile, *material, dtls_->role() == DtlsTransport::Role::Client);
  if (!keys) return fail(keys.error().message());
  auto srtp = SrtpTransport::create(*profile, *keys);
  if (!srtp) return fail(srtp.error().message());
  srtp_ = std::move(*srtp);
  bind_sender();
}

void PeerConnection::on_srtcp(std::span<const uint8_t> d) {
  // Feedback only matters to a bound sender: anything else is dropped
  // before it costs a decryption (or libsrtp state).
  auto s = sender();
  if (!test_rtcp_ && !(s && s->bound())) {
    ++dropped_datagrams_;
    return;
  }
  std::vector<uint8_t> packet(d.begin(), d.end());
  if (auto r = srtp_->unprotect_rtcp(packet); !r) {
    LOG_DEBUG("rtc", "dropping RTCP: {}", r.error().message());
    return;
  }
  if (test_rtcp_) test_rtcp_(packet);
  if (!s) return;
  auto batch = rtcp::parse(packet);
  if (!batch) {
    LOG_DEBUG("rtc", "dropping RTCP: {}", batch.error().message());
    return;
  }
  if (!batch->empty()) s->on_rtcp(std::move(*batch), std::chrono::steady_clock::now());
}

void PeerConnection::on_srtp(std::span<const uint8_t> d) {
  if (auto seq = rtp::sequence_number(d)) {
    auto it = std::find(test_drop_rtp_.begin(), test_drop_rtp_.end(), *seq);
    if (it != test_drop_rtp_.end()) {
      test_drop_rtp_.erase(it);
      return;
    }
  }
  std::vector<uint8_t> packet(d.begin(), d.end());
  if (auto r = srtp_->unprotect_rtp(packet); !r) {
    LOG_DEBUG("rtc", "dropping RTP: {}", r.error().message());
    return;
  }
  test_rtp_(std::move(packet));
}

void PeerConnection::bind_sender() {
  auto s = sender();
  if (!s || !srtp_ || !video_binds_ || net_torn_down_) return;
  IceTransport* ice = ice_.get();
  s->bind(srtp_, s->payload_type(), [ice, loss = rtp_loss_](std::span<const uint8_t> datagram) {
    if (loss->lose(datagram)) return true;  // lost on the way, as far as the sender knows
    return ice->send(datagram);
  });
  report_timer_.start(NetThread::instance().context(), static_cast<unsigned>(config_.report_interval.count()), [this] {
    if (auto s = sender()) s->send_report(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
    return true;
  });
}

void PeerConnection::on_rtp_for_test(std::function<void(std::vector<uint8_t>)> fn) {
  post_net([this, fn = std::move(fn)] { test_rtp_ = fn; });
}

void PeerConnection::on_rtcp_for_test(std::function<void(std::vector<uint8_t>)> fn) {
  post_net([this, fn = std::move(fn)] { test_rtcp_ = fn; });
}

void PeerConnection::drop_incoming_rtp_for_test(uint16_t seq) {
  post_net([this, seq] { test_drop_rtp_.push_back(seq); });
}

void PeerConnection::send_rtcp_for_test(std::vector<uint8_t> plain) {
  post_net([this, plain = std::move(plain)]() mutable {
    if (!srtp_ || !ice_ || net_torn_down_) return;
    if (srtp_->protect_rtcp(plain)) ice_->send(plain);
  });
}

void PeerConnection::on_dtls_connected() {
  dtls_timer_.cancel();
  LOG_DEBUG("rtc", "connection phase: DTLS connected at {} ms", uptime_ms());
  start_srtp();
  update_state();
  sctp_ = std::make_unique<SctpTransport>(*dtls_, static_cast<SctpTransport::Listener&>(*this), config_.sctp_port, remote_sctp_port_, kMaxReceiveMessage);
  if (auto r = sctp_->start(); !r) fail(r.error().message());
}

void PeerConnection::on_dtls_data(std::span<const uint8_t> record) {
  if (!sctp_ || net_torn_down_) return;
  if (inbound_over_.load() > 0 || !held_sctp_.empty()) {
    if (held_sctp_bytes_ + record.size() > kMaxHeldSctp) {
      ++dropped_datagrams_;  // the peer sends it again once we take data again
      return;
    }
    held_sctp_bytes_ += record.size();
    held_sctp_.emplace_back(record.begin(), record.end());
    return;
  }
  sctp_->receive(record);
}

void PeerConnection::inbound_pressure(bool over) {
  if (over) {
    inbound_over_.fetch_add(1);
    return;
  }
  if (inbound_over_.fetch_sub(1) != 1) return;
  post_net([this] {
    while (inbound_over_.load() == 0 && !held_sctp_.empty() && sctp_ && !net_torn_down_) {
      std::vector<uint8_t> packet = std::move(held_sctp_.front());
      held_sctp_.pop_front();
      held_sctp_bytes_ -= packet.size();
      sctp_->receive(packet);
    }
  });
}

void PeerConnection::on_dtls_closed() {
  LOG_INFO("rtc::dtls", "the peer closed the connection");
  teardown(PeerState::Closed, std::nullopt);
}

void PeerConnection::on_dtls_failed(const std::string& why) { fail(why); }

void PeerConnection::on_sctp_up() {
  if (net_torn_down_) return;
  open_channels();
  flush();
}

void PeerConnection::on_sctp_down(bool graceful) {
  if (graceful) {
    LOG_INFO("rtc::sctp", "the peer shut the association down");
    teardown(PeerState::Closed, std::nullopt);
  } else {
    fail("the SCTP association was lost");
  }
}

}  // namespace kelvo::rtc
