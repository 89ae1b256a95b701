// The public side of PeerConnection: creation, descriptions, candidates,
// channels and close. Everything that touches a transport hops to the net
// thread; see peer_connection_net.cpp for what runs there.
#include "rtc/peer_connection.h"

#include <algorithm>

#include <netdb.h>
#include <arpa/inet.h>
#include <openssl/rand.h>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/spawn.h"
#include "rtc/candidate_line.h"
#include "rtc/ice_server_url.h"
#include "rtc/net_thread.h"
#include "rtc/name_lookup.h"
#include "rtc/rtp.h"
#include "rtc/sdp_offer.h"

namespace kelvo::rtc {
namespace {

uint64_t random_session_id() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v >> 2;  // 62 bits
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Config config, asio::any_io_executor executor) {
  for (const IceServer& s : config.ice_servers)
    for (const std::string& url : s.urls)
      if (auto u = parse_ice_server_url(url); !u) return u.error();
  if (config.port_min > config.port_max) return make_error("ICE port range {}-{} is empty", config.port_min, config.port_max);
  if (config.sctp_port == 0) return make_error("SCTP port 0 is not allowed");
  NetThread::instance();
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(config), std::move(executor)),
                                         &PeerConnection::destroy);
}

PeerConnection::PeerConnection(Config config, asio::any_io_executor executor)
    : config_(std::move(config)),
      strand_(asio::make_strand(executor)),
      events_(EventQueue::create(strand_)),
      session_id_(random_session_id()) {}

PeerConnection::~PeerConnection() = default;

// The last reference may go on any thread, even inside a handler; the
// transports are torn down and freed on the net thread, where every
// callback that could still hold `this` runs.
void PeerConnection::destroy(PeerConnection* pc) {
  NetThread::instance().post([pc] {
    pc->teardown(PeerState::Closed, std::nullopt);
    delete pc;
  });
}

void PeerConnection::on_state(StateHandler h) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(h);
}
void PeerConnection::on_ice_state(IceStateHandler h) {
  std::lock_guard lock(mu_);
  on_ice_state_ = std::move(h);
}
void PeerConnection::on_local_candidate(CandidateHandler h) {
  std::lock_guard lock(mu_);
  on_candidate_ = std::move(h);
}
void PeerConnection::on_data_channel(ChannelHandler h) {
  std::lock_guard lock(mu_);
  on_channel_ = std::move(h);
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                        const DataChannelInit& init) {
  if (closing_.load()) return make_error("the peer connection is closed");
  if (label.size() > 0xffff || init.protocol.size() > 0xffff)
    return make_error("data channel label or protocol longer than 65535 bytes");
  if (init.max_packet_life_time && init.max_retransmits)
    return make_error("a data channel takes a packet life time or a retransmit limit, not both");
  if (init.negotiated_id && *init.negotiated_id >= 1024)
    return make_error("negotiated data channel id {} is out of range", *init.negotiated_id);
  auto ch = std::make_shared<DataChannel>(label, init, EventQueue::create(strand_),
                                          std::weak_ptr<ChannelHost>(shared_from_this()));
  {
    std::lock_guard lock(mu_);
    for (const auto& other : channels_)
      if (init.negotiated_id && other->init().negotiated_id == init.negotiated_id)
        return make_error("data channel id {} is already in use", *init.negotiated_id);
    channels_.push_back(ch);
  }
  if (has_remote_.load()) {
    // Late channel: number and announce it now.
    post_net([this] {
      assign_stream_ids(role_);
      if (sctp_ && sctp_->up()) open_channels();
    });
  }
  return ch;
}

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(TrackInfo track) {
  if (closing_.load()) return make_error("the peer connection is closed");
  if (track.mime != "video/H264") return make_error("unsupported track type \"{}\"", track.mime);
  if (track.clock != 90000) return make_error("H.264 needs a 90000 Hz clock, not {}", track.clock);
  uint32_t ssrc = 0;
  while (ssrc == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&ssrc), sizeof ssrc);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string cname;
  for (unsigned char c : raw) cname.push_back(kAlphabet[c % 64]);
  std::lock_guard lock(mu_);
  if (sender_) return make_error("the connection already has a track");
  if (has_remote_.load()) return make_error("add the track before the first offer");
  sender_ = std::make_shared<RtpSender>(std::move(track), ssrc, std::move(cname), 96);
  return sender_;
}

std::shared_ptr<RtpSender> PeerConnection::sender() {
  std::lock_guard lock(mu_);
  return sender_;
}

awaitable<Result<Description>> PeerConnection::create_offer(bool ice_restart) {
  auto self = shared_from_this();
  // GCC 12 destroys a capturing lambda inside a co_await operand twice: name it.
  std::function<Result<Description>()> fn = [self, ice_restart]() -> Result<Description> {
    if (self->net_torn_down_) return make_error("the peer connection is closed");
    if (self->is_answerer_) return make_error("this connection answers; it cannot offer");
    if (ice_restart) {
      if (!self->remote_ || !self->ice_) return make_error("an ICE restart needs a connected session");
      // New credentials; DTLS, SRTP and SCTP carry on over the new pair.
      if (auto r = self->ice_->restart(); !r) return r.error();
      ++self->restart_offers_;
    } else if (self->remote_) {
      return make_error("renegotiation is not supported");
    }
    if (auto r = self->ensure_ice(true); !r) return r.error();
    sdp::OfferParams p;
    p.session_id = self->session_id_;
    p.version = ++self->offer_version_;
    p.ice_ufrag = self->ice_->local_ufrag();
    p.ice_pwd = self->ice_->local_pwd();
    p.fingerprint = NetThread::instance().certificate().fingerprint_text();
    p.sctp_port = self->config_.sctp_port;
    p.max_message_size = kMaxReceiveMessage;
    self->offer_shape_ = sdp::OfferShape{{"application"}, 96};
    if (auto sender = self->sender()) {
      sdp::VideoOffer v;
      v.payload_type = sender->payload_type();
      v.fmtp = sender->track().fmtp;
      v.ssrc = sender->ssrc();
      v.cname = sender->cname();
      v.stream_id = sender->track().stream_id;
      v.track_id = sender->track().track_id;
      p.video = v;
      self->offer_shape_.kinds.push_back("video");
    }
    return Description{Description::Type::Offer, sdp::write_offer(p)};
  };
  Result<Description> result = co_await NetThread::instance().call<Result<Description>>(std::move(fn));
  co_return result;
}

awaitable<Result<Description>> PeerConnection::create_answer() {
  auto self = shared_from_this();
  // GCC 12 destroys a capturing lambda inside a co_await operand twice: name it.
  std::function<Result<Description>()> fn = [self]() -> Result<Description> {
    if (!self->is_answerer_ || !self->remote_) return make_error("no remote offer to answer");
    sdp::AnswerParams p;
    p.session_id = self->session_id_;
    p.ice_ufrag = self->ice_->local_ufrag();
    p.ice_pwd = self->ice_->local_pwd();
    p.fingerprint = NetThread::instance().certificate().fingerprint_text();
    p.sctp_port = self->config_.sctp_port;
    p.max_message_size = kMaxReceiveMessage;
    p.media_count = self->remote_->media_count;
    p.accept_video = self->config_.accept_video_for_test;
    return Description{Description::Type::Answer, sdp::write_answer(p)};
  };
  Result<Description> result = co_await NetThread::instance().call<Result<Description>>(std::move(fn));
  co_return result;
}

awaitable<Result<void>> PeerConnection::set_local_description(Description) {
  auto self = shared_from_this();
  const bool lookups = !config_.ice_servers.empty();
  // GCC 12 destroys a capturing lambda inside a co_await operand twice: name it.
  // True when gathering waits for the servers' names.
  std::function<Result<bool>()> fn = [self, lookups]() -> Result<bool> {
    if (self->net_torn_down_) return make_error("the peer connection is closed");
    if (!self->ice_) return make_error("create an offer first");
    if (self->gathering_requested_) {
      // Answering a restart: the offerer has our new credentials with this
      // answer, so our candidates may go out again now.
      if (self->reannounce_) {
        self->reannounce_ = false;
        self->announce_local_candidates();
      }
      return false;
    }
    self->gathering_requested_ = true;
    if (!lookups) {
      if (auto r = self->start_gathering({}); !r) return r.error();
    }
    self->update_state();
    return lookups;
  };
  Result<bool> result = co_await NetThread::instance().call<Result<bool>>(std::move(fn));
  if (!result) co_return result.error();
  // The STUN/TURN names are looked up off the caller: a slow resolver must
  // not hold up whoever set the description (the signaling pump).
  if (*result) {
    std::weak_ptr<PeerConnection> weak = self;
    std::vector<IceServer> servers = config_.ice_servers;
    awaitable<void> lookups_task = gather_after_lookups(std::move(weak), std::move(servers), config_.timeouts.name_lookup);
    spawn_detached(strand_, std::move(lookups_task), "ICE server lookups");
  }
  co_return success();
}

awaitable<void> PeerConnection::gather_after_lookups(std::weak_ptr<PeerConnection> weak, std::vector<IceServer> servers,
                                                     std::chrono::milliseconds limit) {
  std::vector<ResolvedIceServer> resolved = co_await resolve_ice_servers(std::move(servers), limit);
  auto self = weak.lock();
  if (!self) co_return;
  // Like every net-thread job, it runs only while the connection lives.
  self->post_net([raw = self.get(), resolved = std::move(resolved)]() mutable {
    if (raw->net_torn_down_) return;
    if (auto r = raw->start_gathering(std::move(resolved)); !r) raw->fail(r.error().message());
  });
}

awaitable<Result<void>> PeerConnection::set_remote_description(Description desc) {
  auto self = shared_from_this();
  // GCC 12 destroys a capturing lambda inside a co_await operand twice: name it.
  std::function<Result<void>()> fn = [self, desc]() -> Result<void> {
    if (self->net_torn_down_) return make_error("the peer connection is closed");
    return desc.type == Description::Type::Answer ? self->apply_answer(desc.sdp) : self->apply_offer(desc.sdp);
  };
  Result<void> result = co_await NetThread::instance().call<Result<void>>(std::move(fn));
  co_return result;
}

awaitable<Result<void>> PeerConnection::add_remote_candidate(CandidateInit c) {
  if (!has_remote_.load()) co_return make_error("no remote description yet");
  auto self = shared_from_this();
  std::optional<std::string> line = candidate::to_nice_line(c.candidate);
  if (line) {
    if (auto name = candidate::mdns_name(*line)) {
      // Looked up off the caller and added when the address comes; later
      // candidates and messages never wait for it.
      std::weak_ptr<PeerConnection> weak = self;
      std::string text = *line;
      std::string host = *name;
      awaitable<void> lookup = add_after_lookup(std::move(weak), std::move(text), std::move(host),
                                                config_.timeouts.name_lookup);
      spawn_detached(strand_, std::move(lookup), "mDNS lookup");
      co_return success();
    }
  }
  // GCC 12 destroys a capturing lambda inside a co_await operand twice: name it.
  std::function<Result<void>()> fn = [self, line]() -> Result<void> {
    if (self->net_torn_down_) return make_error("the peer connection is closed");
    if (!line) {
      self->ice_->remote_gathering_done();
      return success();
    }
    return self->add_candidate_net(*line);
  };
  Result<void> result = co_await NetThread::instance().call<Result<void>>(std::move(fn));
  co_return result;
}

awaitable<void> PeerConnection::add_after_lookup(std::weak_ptr<PeerConnection> weak, std::string line,
                                                 std::string name, std::chrono::milliseconds limit) {
  std::vector<std::string> hosts{name};
  std::vector<std::optional<std::string>> found = co_await resolve_hosts(std::move(hosts), limit);
  if (found.empty() || !found[0]) {
    // Peer-reflexive candidates still connect without it.
    LOG_DEBUG("rtc::mdns", "cannot resolve {}; candidate ignored", clip_wire_text(name));
    co_return;
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->post_net([raw = self.get(), line = candidate::with_address(line, *found[0])] {
    if (raw->net_torn_down_) return;
    if (auto r = raw->add_candidate_net(line); !r) LOG_DEBUG("rtc::mdns", "{}", r.error().message());
  });
}

awaitable<Result<void>> PeerConnection::close() {
  auto self = shared_from_this();
  // Named: GCC 12 destroys a capturing lambda inside a co_await operand twice.
  auto initiation = [self](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> resume = [h] {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h] { std::move (*h)(); });
    };
    {
      std::lock_guard lock(self->mu_);
      if (!self->torn_down_) {
        self->close_waiters_.push_back(resume);
        resume = nullptr;
      }
    }
    if (resume) {
      resume();
      return;
    }
    if (!self->closing_.exchange(true))
      self->post_net([raw = self.get()] { raw->teardown(PeerState::Closed, std::nullopt); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  co_return success();
}

uint64_t PeerConnection::max_message_size() const {
  const uint64_t remote = remote_max_message_.load();
  // Never more than one send buffer: a bigger message could never be handed over.
  if (remote == 0 || remote > SctpTransport::kSendBuffer) return SctpTransport::kSendBuffer;
  return remote;
}

void PeerConnection::request_flush() {
  if (flush_pending_.exchange(true)) return;
  post_net([this] {
    flush_pending_.store(false);
    flush();
  });
}

void PeerConnection::request_close(uint16_t sid) {
  post_net([this, sid] { close_channel_net(sid); });
}

void PeerConnection::drop_outgoing_rtp_for_test(double share) {
  std::lock_guard lock(rtp_loss_->mu);
  rtp_loss_->share = std::clamp(share, 0.0, 1.0);
  rtp_loss_->credit = 0;
}

uint64_t PeerConnection::dropped_outgoing_rtp_for_test() const {
  std::lock_guard lock(rtp_loss_->mu);
  return rtp_loss_->count;
}

bool PeerConnection::OutgoingRtpLoss::lose(std::span<const uint8_t> d) {
  std::lock_guard lock(mu);
  if (share <= 0 || classify_datagram(d) != DatagramKind::Rtp) return false;
  auto seq = rtp::sequence_number(d);
  if (!seq) return false;
  if (auto it = std::find(lost.begin(), lost.end(), *seq); it != lost.end()) {
    lost.erase(it);  // the resend of a lost packet
    return false;
  }
  credit += share;
  if (credit < 1) return false;
  credit -= 1;
  if (lost.size() >= 1024) lost.erase(lost.begin());
  lost.push_back(*seq);
  ++count;
  return true;
}

void PeerConnection::post_net(std::function<void()> fn) {
  NetThread::instance().post([alive = std::weak_ptr<int>(net_alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

}  // namespace kelvo::rtc
