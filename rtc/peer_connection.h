#pragma once
// One WebRTC peer connection: ICE (libnice) → DTLS (OpenSSL) → SCTP
// (usrsctp) → data channels. We always offer; the peer answers.
//
// Public calls come from any thread; every transport call runs on the net
// thread; handlers run on the connection's strand, in event order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "rtc/data_channel.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_queue.h"
#include "rtc/ice_server_url.h"
#include "rtc/ice_transport.h"
#include "rtc/net_timer.h"
#include "rtc/sctp_transport.h"
#include "rtc/rtp_sender.h"
#include "rtc/sdp_answer.h"
#include "rtc/srtp_transport.h"
#include "rtc/types.h"

namespace kelvo::rtc {

struct Timeouts {
  std::chrono::milliseconds ice_after_answer{30000};  // ICE not connected → failed
  std::chrono::milliseconds dtls_after_ice{20000};    // DTLS not connected → failed
  std::chrono::milliseconds trickle_end{10000};       // assume the peer's candidates are all in
  std::chrono::milliseconds silence{5000};            // no datagram → disconnected
  std::chrono::milliseconds name_lookup{2000};        // a STUN/TURN host or ".local" name unanswered → skipped
};

struct Config {
  std::vector<IceServer> ice_servers;
  uint16_t port_min = 0;
  uint16_t port_max = 0;
  std::vector<std::string> local_addresses;  // empty: every non-loopback address
  bool relay_only = false;
  uint16_t sctp_port = 5000;
  Timeouts timeouts;
  // Test-only answering side: accept channels the peer opens.
  bool accept_remote_channels = false;
  // Test-only answering side: accept an offered video section and receive it.
  bool accept_video_for_test = false;
  // Sender reports while the track is bound.
  std::chrono::milliseconds report_interval{1000};
};

class PeerConnection : public ChannelHost,
                       public std::enable_shared_from_this<PeerConnection>,
                       private IceTransport::Listener,
                       private DtlsTransport::Listener,
                       private SctpTransport::Listener {
 public:
  using StateHandler = std::function<void(PeerState)>;
  using IceStateHandler = std::function<void(IceState)>;
  using CandidateHandler = std::function<awaitable<void>(std::optional<CandidateInit>)>;
  using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

  // The largest message we accept, as our descriptions announce it.
  static constexpr uint64_t kMaxReceiveMessage = 4 << 20;

  // The connection's strand is made over `executor`: give it the runtime
  // itself. Over another strand, every handler would also wait for (and
  // hold up) whatever else runs on that one.
  static Result<std::shared_ptr<PeerConnection>> create(Config config, asio::any_io_executor executor);

  void on_state(StateHandler h);
  void on_ice_state(IceStateHandler h);
  void on_local_candidate(CandidateHandler h);
  // Test-only answering side: a channel the peer opened.
  void on_data_channel(ChannelHandler h);

  PeerState state() const { return state_.load(); }
  bool has_remote_description() const { return has_remote_.load(); }

  // Channels are announced when the association comes up; create them
  // before the offer.
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label, const DataChannelInit& init = {});

  // One video track; before the first offer. Its sender writes 0 until the
  // answer accepts the video section and DTLS is connected.
  Result<std::shared_ptr<RtpSender>> add_track(TrackInfo track);

  awaitable<Result<Description>> create_offer(bool ice_restart = false);
  awaitable<Result<void>> set_local_description(Description desc);
  awaitable<Result<void>> set_remote_description(Description desc);
  awaitable<Result<void>> add_remote_candidate(CandidateInit candidate);
  // Idempotent; every caller waits for the same teardown.
  awaitable<Result<void>> close();

  // Test-only answering side: after set_remote_description(offer).
  awaitable<Result<Description>> create_answer();

  // Test-only: this end goes silent without a goodbye (no DTLS or SCTP
  // close, no ICE answers), as a peer whose process froze.
  void vanish_for_test();
  // Test-only: abort the SCTP association (the peer sees it lost).
  void abort_association_for_test();
  // Test-only: send the peer an SCTP chunk it must report with an ERROR chunk.
  void send_unrecognized_sctp_chunk_for_test();
  // Test-only: ask the peer to renegotiate DTLS.
  void renegotiate_dtls_for_test();
  // Test-only: lose every outgoing datagram while true.
  void drop_outgoing_for_test(bool drop);
  // Test-only: this end's ICE reports connected, and carries our datagrams,
  // only once the peer's first DTLS datagram has been handled: the peer's
  // ClientHello beats our own "connected", as a browser's does when it
  // finishes its checks first. Call before connecting.
  void hold_ice_until_peer_dtls_for_test();
  // Test-only receiving side (net thread): every RTP packet that arrives
  // and decrypts, plain; every SRTCP packet that decrypts, plain.
  void on_rtp_for_test(std::function<void(std::vector<uint8_t>)> fn);
  void on_rtcp_for_test(std::function<void(std::vector<uint8_t>)> fn);
  // Test-only: lose the next arriving RTP packet with this sequence number.
  void drop_incoming_rtp_for_test(uint16_t seq);
  // Test-only: lose this share (0 to 1) of outgoing RTP packets, evenly
  // spread, as a lossy path would; a retransmission of a lost packet always
  // goes out, so NACKs can repair every loss. RTCP is never lost.
  void drop_outgoing_rtp_for_test(double share);
  uint64_t dropped_outgoing_rtp_for_test() const;
  // Test-only: protect and send one plain RTCP packet to the peer.
  void send_rtcp_for_test(std::vector<uint8_t> plain);

  // ChannelHost
  uint64_t max_message_size() const override;
  void request_flush() override;
  void request_close(uint16_t sid) override;
  void inbound_pressure(bool over) override;
  // Bytes of SCTP packets held back while a channel's handler catches up.
  static constexpr size_t kMaxHeldSctp = 4 << 20;

  ~PeerConnection() override;

 private:
  PeerConnection(Config config, asio::any_io_executor executor);
  static void destroy(PeerConnection* pc);

  // Net thread.
  void post_net(std::function<void()> fn);
  Result<void> ensure_ice(bool controlling);
  Result<void> apply_answer(const std::string& sdp);
  Result<void> apply_offer(const std::string& sdp);
  Result<void> apply_remote_common(const sdp::RemoteDescription& d, DtlsTransport::Role role);
  Result<void> add_candidate_net(const std::string& line);
  void restart_answered();
  Result<void> start_gathering(std::vector<ResolvedIceServer> servers);
  static awaitable<void> gather_after_lookups(std::weak_ptr<PeerConnection> weak, std::vector<IceServer> servers,
                                              std::chrono::milliseconds limit);
  static awaitable<void> add_after_lookup(std::weak_ptr<PeerConnection> weak, std::string line, std::string name,
                                          std::chrono::milliseconds limit);
  void remember_remote_ufrag(const std::string& ufrag);
  static constexpr size_t kRememberedRemoteUfrags = 64;
  void announce_local_candidates();
  void assign_stream_ids(DtlsTransport::Role role);
  void update_state();
  void set_state(PeerState s);
  void fail(const std::string& why);
  void teardown(PeerState final_state, std::optional<std::string> error);
  void flush();
  void open_channels();
  void handle_dcep(uint16_t sid, const std::vector<uint8_t>& data);
  void close_channel_net(uint16_t sid);
  std::shared_ptr<DataChannel> channel_by_sid(uint16_t sid);
  std::vector<std::shared_ptr<DataChannel>> channels_snapshot();
  void on_silence_check();
  void start_srtp();
  void on_srtcp(std::span<const uint8_t> datagram);
  void on_srtp(std::span<const uint8_t> datagram);
  void bind_sender();
  Result<void> apply_restart(const sdp::RemoteDescription& d);
  std::shared_ptr<RtpSender> sender();

  // IceTransport::Listener
  void on_local_candidate(std::string line) override;
  void on_gathering_done() override;
  void on_ice_state(IceState state) override;
  void on_ice_datagram(std::span<const uint8_t> datagram) override;
  // DtlsTransport::Listener
  void on_dtls_connected() override;
  void on_dtls_data(std::span<const uint8_t> record) override;
  void on_dtls_closed() override;
  void on_dtls_failed(const std::string& why) override;
  // SctpTransport::Listener
  void on_sctp_up() override;
  void on_sctp_down(bool graceful) override;
  void on_sctp_message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> data) override;
  void on_sctp_oversized(uint16_t sid) override;
  void on_stream_reset(uint16_t sid, bool incoming) override;
  void on_acked(const SendLedger::Credits& credits) override;
  void on_writable() override;

  // Fixed at creation.
  const Config config_;
  Strand strand_;
  std::shared_ptr<EventQueue> events_;  // connection-level handlers
  const uint64_t session_id_;

  // Any thread.
  std::atomic<PeerState> state_{PeerState::New};
  std::atomic<bool> has_remote_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> flush_pending_{false};
  std::atomic<uint64_t> remote_max_message_{65536};
  mutable std::mutex mu_;  // handlers, channels_, close waiters
  StateHandler on_state_;
  IceStateHandler on_ice_state_;
  CandidateHandler on_candidate_;
  ChannelHandler on_channel_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  bool torn_down_ = false;
  std::vector<std::function<void()>> close_waiters_;

  // Net thread only.
  std::shared_ptr<int> net_alive_ = std::make_shared<int>(0);
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::shared_ptr<SrtpTransport> srtp_;  // once DTLS is connected with an SRTP profile
  std::shared_ptr<RtpSender> sender_;    // set by add_track (under mu_), read on the net thread
  bool video_binds_ = false;
  // Our ICE-restart offers not answered yet. A second restart may be offered
  // before the first answer comes back, and a viewer may never answer one.
  unsigned restart_offers_ = 0;
  // The peer's ICE user fragments applied so far (the latest last): an
  // answer that carries one of them again is stale, never a fresh answer to
  // a restart (RFC 8839 §4.4.1.1.2).
  std::deque<std::string> applied_remote_ufrags_;
  bool reannounce_ = false;  // answering side, after a restart: local candidates go out again
  NetTimer report_timer_;
  std::function<void(std::vector<uint8_t>)> test_rtp_;
  std::function<void(std::vector<uint8_t>)> test_rtcp_;
  std::vector<uint16_t> test_drop_rtp_;
  // Any thread: drop_outgoing_rtp_for_test; consulted by the sender's send path.
  struct OutgoingRtpLoss {
    // True when this datagram is to be lost.
    bool lose(std::span<const uint8_t> datagram);
    std::mutex mu;
    double share = 0;
    double credit = 0;
    std::vector<uint16_t> lost;  // sequence numbers whose resend must go out
    uint64_t count = 0;
  };
  const std::shared_ptr<OutgoingRtpLoss> rtp_loss_ = std::make_shared<OutgoingRtpLoss>();
  uint64_t dropped_datagrams_ = 0;      // neither DTLS nor media (RFC 7983)
  // DTLS datagrams (the peer's ClientHello) that came before the answer made
  // a session for them: replayed into it, so the handshake need not wait for
  // the peer's resend.
  std::vector<std::vector<uint8_t>> early_dtls_;
  size_t early_dtls_bytes_ = 0;
  // hold_ice_until_peer_dtls_for_test: the ICE state libnice reported meanwhile.
  bool hold_ice_for_test_ = false;
  std::optional<IceState> held_ice_state_;
  std::optional<sdp::RemoteDescription> remote_;
  sdp::OfferShape offer_shape_;
  uint64_t offer_version_ = 0;
  bool is_answerer_ = false;
  DtlsTransport::Role role_ = DtlsTransport::Role::Server;
  uint16_t remote_sctp_port_ = 5000;
  IceState ice_state_ = IceState::New;
  bool ice_connected_ = false;
  // Channels whose unhandled messages are over their bound: while any is,
  // the peer's SCTP packets are held (up to kMaxHeldSctp, then dropped for
  // the peer to send again) instead of entering the association.
  std::atomic<int> inbound_over_{0};
  std::deque<std::vector<uint8_t>> held_sctp_;  // net thread
  size_t held_sctp_bytes_ = 0;
  bool gathering_requested_ = false;  // set_local_description ran
  bool gathering_started_ = false;    // ...and the ICE servers are known
  bool net_torn_down_ = false;
  bool disconnected_ = false;
  std::chrono::steady_clock::time_point last_rx_;
  NetTimer ice_timer_;
  NetTimer dtls_timer_;
  NetTimer trickle_timer_;
  NetTimer silence_timer_;
};

}  // namespace kelvo::rtc
