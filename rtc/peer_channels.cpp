// PeerConnection's data-channel plumbing on the net thread: announcing
// channels (RFC 8832), draining their send queues into SCTP, delivering
// messages, stream resets and acknowledged bytes.
#include "common/log.h"
#include "rtc/dcep.h"
#include "rtc/peer_connection.h"

namespace kelvo::rtc {
namespace {

SctpTransport::SendOptions options_for(const DataChannel& ch) {
  SctpTransport::SendOptions o;
  const DataChannelInit& init = ch.init();
  // Until the peer acknowledged the OPEN, messages go out ordered (RFC 8832 §6).
  o.unordered = !init.ordered && ch.acked;
  if (init.max_packet_life_time) {
    o.policy = SctpTransport::SendOptions::Policy::Lifetime;
    o.value = *init.max_packet_life_time;
  } else if (init.max_retransmits) {
    o.policy = SctpTransport::SendOptions::Policy::Retransmits;
    o.value = *init.max_retransmits;
  }
  return o;
}

}  // namespace

std::vector<std::shared_ptr<DataChannel>> PeerConnection::channels_snapshot() {
  std::lock_guard lock(mu_);
  return channels_;
}

std::shared_ptr<DataChannel> PeerConnection::channel_by_sid(uint16_t sid) {
  std::lock_guard lock(mu_);
  for (const auto& ch : channels_)
    if (ch->id() == sid) return ch;
  return nullptr;
}

void PeerConnection::open_channels() {
  for (const auto& ch : channels_snapshot()) {
    if (ch->state() != ChannelState::Connecting || !ch->id()) continue;
    if (!ch->init().negotiated_id) {
      auto open = dcep::encode_open(dcep::open_for(ch->label(), ch->init()));
      if (!open) continue;  // checked at creation
      if (sctp_->send(*ch->id(), ppid::kDcep, *open, 0, {}) != SctpTransport::SendResult::Sent) {
        ch->deliver_error("cannot announce the data channel");
        ch->finish_closed();
        continue;
      }
    } else {
      ch->acked = true;
    }
    ch->set_state(ChannelState::Open);
    ch->deliver_open();
  }
}

void PeerConnection::flush() {
  if (net_torn_down_ || !sctp_ || !sctp_->up()) return;
  std::vector<std::shared_ptr<DataChannel>> chans;
  for (auto& ch : channels_snapshot()) {
    const ChannelState s = ch->state();
    if (ch->id() && (s == ChannelState::Open || s == ChannelState::Closing)) chans.push_back(std::move(ch));
  }
  // One message per channel in turn, until the queues are empty or SCTP's
  // buffer is full (its send callback brings us back).
  bool blocked = false;
  bool progress = true;
  while (progress && !blocked) {
    progress = false;
    for (const auto& ch : chans) {
      DataChannel::Outgoing m;
      if (!ch->pop_outgoing(m)) continue;
      switch (sctp_->send(*ch->id(), m.ppid, m.wire, m.user_bytes, options_for(*ch))) {
        case SctpTransport::SendResult::Sent:
          progress = true;
          break;
        case SctpTransport::SendResult::WouldBlock:
          ch->push_front_outgoing(std::move(m));
          blocked = true;
          break;
        case SctpTransport::SendResult::Failed:
          ch->credit(m.user_bytes);
          progress = true;
          break;
      }
      if (blocked) break;
    }
  }
  // A closing channel resets its stream once its queue has drained.
  for (const auto& ch : chans) {
    if (ch->state() != ChannelState::Closing || ch->reset_sent || !ch->outgoing_empty()) continue;
    ch->reset_sent = true;
    if (auto r = sctp_->reset_stream(*ch->id()); !r) {
      LOG_WARN("rtc::sctp", "{}", r.error().message());
      ch->finish_closed();
    }
  }
}

void PeerConnection::close_channel_net(uint16_t sid) {
  auto ch = channel_by_sid(sid);
  if (!ch) return;
  if (!sctp_ || !sctp_->up()) {
    ch->finish_closed();
    return;
  }
  flush();
}

void PeerConnection::handle_dcep(uint16_t sid, const std::vector<uint8_t>& data) {
  auto msg = dcep::decode(data);
  if (!msg) {
    LOG_WARN("rtc", "bad DCEP message on stream {}: {}", sid, msg.error().message());
    return;
  }
  auto ch = channel_by_sid(sid);
  if (std::holds_alternative<dcep::Ack>(*msg)) {
    if (ch) ch->acked = true;
    return;
  }
  const auto& open = std::get<dcep::Open>(*msg);
  if (ch) {
    LOG_WARN("rtc", "DCEP OPEN for stream {}, which is already in use", sid);
    return;
  }
  ChannelHandler handler;
  {
    std::lock_guard lock(mu_);
    if (config_.accept_remote_channels) handler = on_channel_;
  }
  if (!handler) {
    // We accept no channels from the peer.
    (void)sctp_->reset_stream(sid);
    return;
  }
  ch = std::make_shared<DataChannel>(open.label, dcep::init_from(open), EventQueue::create(strand_),
                                     std::weak_ptr<ChannelHost>(shared_from_this()));
  ch->set_id(sid);
  ch->acked = true;
  ch->set_state(ChannelState::Open);
  {
    std::lock_guard lock(mu_);
    channels_.push_back(ch);
  }
  (void)sctp_->send(sid, ppid::kDcep, dcep::encode_ack(), 0, {});
  // Through the channel's own queue, so the handler runs before its messages.
  std::weak_ptr<DataChannel> weak = ch;
  ch->on_open([weak, handler] {
    if (auto c = weak.lock()) handler(c);
  });
  ch->deliver_open();
}

void PeerConnection::on_sctp_message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> data) {
  if (net_torn_down_) return;
  if (ppid == ppid::kDcep) {
    handle_dcep(sid, data);
    return;
  }
  auto ch = channel_by_sid(sid);
  if (!ch || ch->state() == ChannelState::Closed) return;
  // Any user message implies the peer saw our OPEN (RFC 8832 §6).
  ch->acked = true;
  Message m;
  switch (ppid) {
    case ppid::kString:
      m.is_text = true;
      m.bytes = std::move(data);
      break;
    case ppid::kBinary:
      m.bytes = std::move(data);
      break;
    case ppid::kStringEmpty:
      m.is_text = true;
      break;
    case ppid::kBinaryEmpty:
      break;
    default:
      LOG_DEBUG("rtc", "message with PPID {} on stream {} dropped", ppid, sid);
      return;
  }
  ch->deliver_message(std::move(m));
}

void PeerConnection::on_sctp_oversized(uint16_t sid) {
  auto ch = channel_by_sid(sid);
  if (!ch || ch->state() == ChannelState::Closed) return;
  ch->deliver_error(fmt::format("received a message larger than {} bytes", kMaxReceiveMessage));
  ch->drop_outgoing();
  if (!ch->reset_sent) {
    ch->reset_sent = true;
    (void)sctp_->reset_stream(sid);
  }
  ch->finish_closed();
}

void PeerConnection::on_stream_reset(uint16_t sid, bool incoming) {
  auto ch = channel_by_sid(sid);
  if (!ch) return;
  if (incoming) {
    ch->in_reset = true;
    // RFC 8831 §6.7: the peer closed; close our direction too.
    if (!ch->reset_sent) {
      ch->reset_sent = true;
      ch->drop_outgoing();
      if (sctp_) (void)sctp_->reset_stream(sid);
      ch->finish_closed();
    } else if (ch->out_reset) {
      ch->finish_closed();
    }
  } else {
    ch->out_reset = true;
    if (ch->in_reset) ch->finish_closed();
  }
}

void PeerConnection::on_acked(const SendLedger::Credits& credits) {
  for (const auto& [sid, bytes] : credits)
    if (auto ch = channel_by_sid(sid)) ch->credit(bytes);
}

void PeerConnection::on_writable() { flush(); }

}  // namespace kelvo::rtc
