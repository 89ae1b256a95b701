#pragma once
// SCTP (usrsctp, AF_CONN) over the DTLS transport: messages per stream with
// PPIDs, partial reliability, stream resets and the per-stream ledger of
// unacknowledged bytes. Net thread only.
//
// usrsctp calls back synchronously from inside our calls into it; those
// callbacks only record what happened, and the listener hears about it from
// a deferred step, so a listener may call into this class freely.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "rtc/send_ledger.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace kelvo::rtc {

class DtlsTransport;

// usrsctp's output callback: sends a packet through the transport that
// registered `addr`, and drops it once that transport is gone.
int sctp_conn_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

namespace ppid {
inline constexpr uint32_t kDcep = 50;
inline constexpr uint32_t kString = 51;
inline constexpr uint32_t kBinary = 53;
inline constexpr uint32_t kStringEmpty = 56;
inline constexpr uint32_t kBinaryEmpty = 57;
}  // namespace ppid

class SctpTransport {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void on_sctp_up() = 0;
    // graceful: the peer shut the association down; otherwise it was lost.
    virtual void on_sctp_down(bool graceful) = 0;
    virtual void on_sctp_message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> data) = 0;
    virtual void on_sctp_oversized(uint16_t sid) = 0;
    virtual void on_stream_reset(uint16_t sid, bool incoming) = 0;
    virtual void on_acked(const SendLedger::Credits& credits) = 0;
    virtual void on_writable() = 0;
  };

  struct SendOptions {
    bool unordered = false;
    enum class Policy { Reliable, Lifetime, Retransmits } policy = Policy::Reliable;
    uint32_t value = 0;
  };
  enum class SendResult { Sent, WouldBlock, Failed };

  static constexpr uint64_t kSendBuffer = 4 << 20;

  SctpTransport(DtlsTransport& dtls, Listener& listener, uint16_t local_port, uint16_t remote_port,
                size_t max_receive);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Opens the socket and starts the association (both sides connect).
  Result<void> start();
  // One decrypted DTLS record: an SCTP packet.
  void receive(std::span<const uint8_t> packet);
  // `user_bytes` is what the message adds to its channel's buffered amount.
  SendResult send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, uint64_t user_bytes,
                  const SendOptions& opts);
  Result<void> reset_stream(uint16_t sid);
  // Ends the association; with abort the peer sees it lost, not shut down.
  void close(bool abort);

  bool up() const { return up_; }
  void output(std::span<const uint8_t> packet);

  // ERROR chunks the peer sent (reports, not ends of the association).
  uint64_t remote_errors() const { return remote_errors_; }
  // Test-only: sends the peer a packet with one chunk of an unknown type
  // that asks to be reported, so the peer answers with an ERROR chunk.
  void send_unrecognized_chunk_for_test();

 private:
  static int on_receive(struct socket* sock, union sctp_sockstore addr, void* data, size_t len,
                        struct sctp_rcvinfo info, int flags, void* self);
  static int on_send_space(struct socket* sock, uint32_t sb_free, void* self);
  void defer(std::function<void()> fn);
  void handle_notification(const uint8_t* data, size_t len);
  void handle_data(uint16_t sid, uint32_t ppid, const uint8_t* data, size_t len, bool eor);
  void apply_path_params();
  void went_down(bool graceful);

  DtlsTransport& dtls_;
  Listener& listener_;
  uint16_t local_port_;
  uint16_t remote_port_;
  size_t max_receive_;
  struct socket* sock_ = nullptr;
  bool up_ = false;
  bool down_ = false;
  SendLedger ledger_;
  struct Partial {
    std::vector<uint8_t> bytes;
    bool discarding = false;
  };
  std::map<uint16_t, Partial> partial_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::vector<std::function<void()>> deferred_;
  bool drain_scheduled_ = false;
  uint64_t remote_errors_ = 0;
  std::array<uint8_t, 12> last_common_header_{};  // of the last packet sent
  bool sent_any_ = false;
};

}  // namespace kelvo::rtc
