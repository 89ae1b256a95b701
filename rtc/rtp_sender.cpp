#include "rtc/rtp_sender.h"

#include "common/log.h"
#include "rtc/rtp.h"

namespace kelvo::rtc {

RtpSender::RtpSender(TrackInfo track, uint32_t ssrc, std::string cname, uint8_t payload_type)
    : track_(std::move(track)), ssrc_(ssrc), cname_(std::move(cname)), payload_type_(payload_type) {
  auto [tx, rx] = make_async_queue<std::vector<RtcpPacket>>();
  rtcp_tx_ = std::move(tx);
  rtcp_rx_ = std::move(rx);
}

Result<size_t> RtpSender::write(std::span<const uint8_t> packet) {
  if (stopped_.load()) return make_error("the RTP sender is stopped");
  if (!bound_.load()) return size_t{0};
  auto parsed = rtp::parse(packet);
  if (!parsed) return parsed.error().context("not an RTP packet");
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (stopped_.load()) return make_error("the RTP sender is stopped");
  if (!bound_.load() || !srtp_) return size_t{0};
  const uint16_t seq = parsed->header.sequence;
  std::span<uint8_t> slot = history_.prepare(seq, packet.size() + SrtpTransport::kMaxTrailer);
  std::copy(packet.begin(), packet.end(), slot.begin());
  if (auto r = rtp::set_ssrc_and_payload_type(slot.first(packet.size()), ssrc_, payload_type_); !r) return r.error();
  auto protected_size = srtp_->protect_rtp(slot, packet.size());
  if (!protected_size) return protected_size.error();
  history_.commit(seq, *protected_size);
  ++packets_;
  octets_ += static_cast<uint32_t>(parsed->payload.size());
  have_last_ = true;
  last_timestamp_ = parsed->header.timestamp;
  last_sent_at_ = now;
  if (!send_(slot.first(*protected_size))) {
    if (now - last_send_error_log_ > std::chrono::seconds(1)) {
      last_send_error_log_ = now;
      LOG_WARN("rtc", "sending RTP failed");
    }
    return size_t{0};
  }
  return packet.size();
}

awaitable<Result<std::vector<RtcpPacket>>> RtpSender::read_rtcp() {
  std::optional<std::vector<RtcpPacket>> batch = co_await rtcp_rx_.recv();
  if (!batch) co_return make_error("the RTP sender is stopped");
  co_return std::move(*batch);
}

awaitable<Result<void>> RtpSender::replace_track_with_none() {
  if (stopped_.load()) co_return make_error("the RTP sender is stopped");
  detached_.store(true);
  bound_.store(false);
  co_return success();
}

void RtpSender::bind(std::shared_ptr<SrtpTransport> srtp, uint8_t payload_type, SendFn send) {
  std::lock_guard lock(mu_);
  if (stopped_.load()) return;
  srtp_ = std::move(srtp);
  send_ = std::move(send);
  payload_type_ = payload_type;
  bound_.store(!detached_.load());
}

void RtpSender::stop() {
  std::lock_guard lock(mu_);
  stopped_.store(true);
  bound_.store(false);
  srtp_.reset();
  send_ = nullptr;
  history_.clear();
  rtcp_tx_ = QueueSender<std::vector<RtcpPacket>>{};  // read_rtcp now fails
}

void RtpSender::on_rtcp(std::vector<RtcpPacket> batch, std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (stopped_.load()) return;
    if (srtp_ && send_) {
      for (const RtcpPacket& p : batch) {
        const auto* nack = std::get_if<rtcp::Nack>(&p);
        if (!nack || nack->media_ssrc != ssrc_) continue;
        for (uint16_t seq : nack->sequence_numbers) {
          auto bytes = history_.take_for_resend(seq, now);
          if (bytes && send_(*bytes)) retransmitted_.fetch_add(1);
        }
      }
    }
  }
  rtcp_tx_.send(std::move(batch));
}

void RtpSender::send_report(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!bound_.load() || !srtp_ || !send_ || !have_last_) return;
  rtcp::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = rtcp::ntp_time(wall);
  // The media clock moves on since the last packet; extrapolate it.
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sent_at_).count();
  sr.rtp_timestamp = last_timestamp_ + static_cast<uint32_t>(since * static_cast<int64_t>(track_.clock) / 1000000);
  sr.packet_count = packets_;
  sr.octet_count = octets_;
  std::vector<uint8_t> out;
  rtcp::append_sr(out, sr);
  rtcp::append_sdes_cname(out, ssrc_, cname_);
  if (auto r = srtp_->protect_rtcp(out); !r) {
    LOG_DEBUG("rtc", "sender report not sent: {}", r.error().message());
    return;
  }
  send_(out);
}

}  // namespace kelvo::rtc
