#pragma once
// The sending half of one video track. write() runs on the caller's thread:
// it stamps our SSRC and payload type, protects the packet into the NACK
// history and hands it to ICE. The net thread answers NACKs from that
// history, sends sender reports and queues the viewer's RTCP for read_rtcp().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/async_queue.h"
#include "common/result.h"
#include "rtc/nack_history.h"
#include "rtc/rtcp.h"
#include "rtc/srtp_transport.h"

namespace kelvo::rtc {

struct TrackInfo {
  std::string mime = "video/H264";
  uint32_t clock = 90000;
  std::string fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  std::vector<std::string> feedback = {"nack", "nack pli", "ccm fir", "goog-remb"};
  std::string track_id = "video";
  std::string stream_id = "kelvo";
};

class RtpSender {
 public:
  // Hands one datagram to the transport; false when it was not sent.
  using SendFn = std::function<bool(std::span<const uint8_t>)>;

  RtpSender(TrackInfo track, uint32_t ssrc, std::string cname, uint8_t payload_type);

  const TrackInfo& track() const { return track_; }
  uint32_t ssrc() const { return ssrc_; }
  const std::string& cname() const { return cname_; }
  uint8_t payload_type() const { return payload_type_; }

  // Ok(0) while unbound, Ok(size of the packet) once sent, an error once
  // the sender is stopped or the packet is not RTP.
  Result<size_t> write(std::span<const uint8_t> rtp);
  // The next batch of RTCP packets from the viewer; fails once stopped.
  awaitable<Result<std::vector<RtcpPacket>>> read_rtcp();
  // Stops sending for good; the connection and its channels carry on.
  awaitable<Result<void>> replace_track_with_none();

  // Net thread.
  void bind(std::shared_ptr<SrtpTransport> srtp, uint8_t payload_type, SendFn send);
  void stop();
  // A parsed batch from the viewer: NACKs answered, the batch queued.
  void on_rtcp(std::vector<RtcpPacket> batch, std::chrono::steady_clock::time_point now);
  // SR + SDES as one protected compound packet; nothing while unbound.
  void send_report(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point now);

  bool bound() const { return bound_.load(); }
  // replace_track_with_none() has run: the sender never binds again.
  bool track_removed() const { return detached_.load(); }
  uint64_t retransmitted() const { return retransmitted_.load(); }

 private:
  const TrackInfo track_;
  const uint32_t ssrc_;
  const std::string cname_;
  uint8_t payload_type_;

  std::atomic<bool> bound_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> detached_{false};
  std::atomic<uint64_t> retransmitted_{0};

  std::mutex mu_;  // everything below
  std::shared_ptr<SrtpTransport> srtp_;
  SendFn send_;
  NackHistory history_;
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;  // payload octets, RFC 3550 §6.4.1
  bool have_last_ = false;
  uint32_t last_timestamp_ = 0;
  std::chrono::steady_clock::time_point last_sent_at_;
  std::chrono::steady_clock::time_point last_send_error_log_;

  QueueSender<std::vector<RtcpPacket>> rtcp_tx_;
  QueueReceiver<std::vector<RtcpPacket>> rtcp_rx_;
};

}  // namespace kelvo::rtc
