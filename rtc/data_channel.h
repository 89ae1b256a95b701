#pragma once
// A data channel of a peer connection. Its handlers run on the connection's
// strand, one event at a time; it refers back to its connection only
// weakly, so a handler holding a channel never keeps the connection alive.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "rtc/event_queue.h"
#include "rtc/types.h"

namespace kelvo::rtc {

// What a channel needs from its connection.
class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  // Largest message the peer accepts (0: no limit).
  virtual uint64_t max_message_size() const = 0;
  // Any thread: drain the channel queues into SCTP soon.
  virtual void request_flush() = 0;
  // Any thread: start closing this channel.
  virtual void request_close(uint16_t sid) = 0;
  // Any thread: a channel's unhandled received messages went over their
  // bound (true) or back under half of it (false).
  virtual void inbound_pressure(bool over) = 0;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using OpenHandler = std::function<void()>;
  using CloseHandler = std::function<void()>;
  using ErrorHandler = std::function<void(std::string)>;
  using MessageHandler = std::function<awaitable<void>(Message)>;

  const std::string& label() const { return label_; }
  const DataChannelInit& init() const { return init_; }
  std::optional<uint16_t> id() const;
  ChannelState state() const { return state_.load(); }
  // Bytes accepted by send_* and not yet acknowledged by the peer.
  uint64_t buffered_amount() const { return buffered_.load(); }
  // Received messages not yet through the message handler: their bytes plus
  // kInboundMessageCost each. Past kMaxInbound the connection stops taking
  // the peer's data until the handler has worked it down to half.
  uint64_t inbound_queued() const { return inbound_.load(); }
  static constexpr uint64_t kMaxInbound = 8 << 20;
  static constexpr uint64_t kInboundMessageCost = 64;

  // Queue one message; Ok once it is in the channel's send queue.
  Result<void> send_text(std::string_view text);
  Result<void> send_binary(std::span<const uint8_t> bytes);
  void close();

  void on_open(OpenHandler h);
  void on_close(CloseHandler h);
  void on_error(ErrorHandler h);
  void on_message(MessageHandler h);

  // ---- engine side (the owning connection) ----
  struct Outgoing {
    std::vector<uint8_t> wire;  // what goes to SCTP (one zero byte for an empty message)
    uint32_t ppid = 0;
    uint64_t user_bytes = 0;
  };
  DataChannel(std::string label, DataChannelInit init, std::shared_ptr<EventQueue> events,
              std::weak_ptr<ChannelHost> host);
  void set_id(uint16_t sid);
  void set_state(ChannelState s) { state_.store(s); }
  bool pop_outgoing(Outgoing& out);
  void push_front_outgoing(Outgoing out);
  bool outgoing_empty() const;
  // Drops queued messages and zeroes the buffered amount.
  void drop_outgoing();
  void credit(uint64_t bytes);
  bool acked = false;      // DATA_CHANNEL_ACK seen (net thread)
  bool reset_sent = false; // our outgoing stream reset was requested (net thread)
  bool in_reset = false;   // the peer reset its outgoing side (net thread)
  bool out_reset = false;  // our outgoing reset completed (net thread)
  void deliver_open();
  void deliver_message(Message m);
  void deliver_error(std::string why);
  // Moves to Closed and reports it, once.
  void finish_closed();

 private:
  Result<void> send(std::vector<uint8_t> bytes, bool is_text);
  void handled(uint64_t cost);

  const std::string label_;
  const DataChannelInit init_;
  std::shared_ptr<EventQueue> events_;
  std::weak_ptr<ChannelHost> host_;
  std::atomic<int32_t> sid_{-1};
  std::atomic<ChannelState> state_{ChannelState::Connecting};
  std::atomic<uint64_t> buffered_{0};
  std::atomic<bool> close_reported_{false};
  std::atomic<uint64_t> inbound_{0};
  bool inbound_over_ = false;  // under mu_

  mutable std::mutex mu_;  // handlers and the send queue
  OpenHandler on_open_;
  CloseHandler on_close_;
  ErrorHandler on_error_;
  MessageHandler on_message_;
  std::deque<Outgoing> outgoing_;
};

// What a message handler returns when it has done its work before returning.
awaitable<void> message_handled();

}  // namespace kelvo::rtc
