#include "rtc/data_channel.h"

#include <exception>

#include "rtc/sctp_transport.h"

namespace kelvo::rtc {

DataChannel::DataChannel(std::string label, DataChannelInit init, std::shared_ptr<EventQueue> events,
                         std::weak_ptr<ChannelHost> host)
    : label_(std::move(label)), init_(std::move(init)), events_(std::move(events)), host_(std::move(host)) {}

std::optional<uint16_t> DataChannel::id() const {
  const int32_t sid = sid_.load();
  if (sid < 0) return std::nullopt;
  return static_cast<uint16_t>(sid);
}

void DataChannel::set_id(uint16_t sid) { sid_.store(sid); }

Result<void> DataChannel::send_text(std::string_view text) {
  return send(std::vector<uint8_t>(text.begin(), text.end()), true);
}

Result<void> DataChannel::send_binary(std::span<const uint8_t> bytes) {
  return send(std::vector<uint8_t>(bytes.begin(), bytes.end()), false);
}

Result<void> DataChannel::send(std::vector<uint8_t> bytes, bool is_text) {
  if (state_.load() != ChannelState::Open)
    return make_error("data channel \"{}\" is {}", label_, to_string(state_.load()));
  auto host = host_.lock();
  if (!host) return make_error("data channel \"{}\" has no connection", label_);
  const uint64_t limit = host->max_message_size();
  if (limit != 0 && bytes.size() > limit)
    return make_error("message of {} bytes exceeds the peer's limit of {} bytes", bytes.size(), limit);
  Outgoing out;
  out.user_bytes = bytes.size();
  if (bytes.empty()) {
    out.ppid = is_text ? ppid::kStringEmpty : ppid::kBinaryEmpty;
    out.wire.assign(1, 0);
  } else {
    out.ppid = is_text ? ppid::kString : ppid::kBinary;
    out.wire = std::move(bytes);
  }
  buffered_.fetch_add(out.user_bytes);
  {
    std::lock_guard lock(mu_);
    outgoing_.push_back(std::move(out));
  }
  host->request_flush();
  return success();
}

void DataChannel::close() {
  ChannelState s = state_.load();
  if (s == ChannelState::Closing || s == ChannelState::Closed) return;
  auto host = host_.lock();
  const auto sid = id();
  if (!host || !sid) {
    finish_closed();
    return;
  }
  if (!state_.compare_exchange_strong(s, ChannelState::Closing)) return;
  host->request_close(*sid);
}

void DataChannel::on_open(OpenHandler h) {
  std::lock_guard lock(mu_);
  on_open_ = std::move(h);
}
void DataChannel::on_close(CloseHandler h) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(h);
}
void DataChannel::on_error(ErrorHandler h) {
  std::lock_guard lock(mu_);
  on_error_ = std::move(h);
}
void DataChannel::on_message(MessageHandler h) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(h);
}

bool DataChannel::pop_outgoing(Outgoing& out) {
  std::lock_guard lock(mu_);
  if (outgoing_.empty()) return false;
  out = std::move(outgoing_.front());
  outgoing_.pop_front();
  return true;
}

void DataChannel::push_front_outgoing(Outgoing out) {
  std::lock_guard lock(mu_);
  outgoing_.push_front(std::move(out));
}

bool DataChannel::outgoing_empty() const {
  std::lock_guard lock(mu_);
  return outgoing_.empty();
}

void DataChannel::drop_outgoing() {
  std::lock_guard lock(mu_);
  outgoing_.clear();
  buffered_.store(0);
}

void DataChannel::credit(uint64_t bytes) {
  uint64_t cur = buffered_.load();
  while (!buffered_.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {
  }
}

// Handlers are read when the event is delivered, so one set after the event
// was queued (but before delivery) still hears it.
void DataChannel::deliver_open() {
  events_->push([self = shared_from_this()]() -> awaitable<void> {
    OpenHandler h;
    {
      std::lock_guard lock(self->mu_);
      h = self->on_open_;
    }
    if (h) h();
    co_return;
  });
}

void DataChannel::deliver_message(Message m) {
  const uint64_t cost = m.bytes.size() + kInboundMessageCost;
  {
    std::lock_guard lock(mu_);
    if (inbound_.fetch_add(cost) + cost > kMaxInbound && !inbound_over_) {
      inbound_over_ = true;
      if (auto host = host_.lock()) host->inbound_pressure(true);
    }
  }
  events_->push([self = shared_from_this(), m = std::move(m), cost]() mutable -> awaitable<void> {
    MessageHandler h;
    {
      std::lock_guard lock(self->mu_);
      h = self->on_message_;
    }
    // Counted out however the handler ends, so a failing one never stalls the connection.
    std::exception_ptr failure;
    if (h) {
      try {
        co_await h(std::move(m));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    self->handled(cost);
    if (failure) std::rethrow_exception(failure);
  });
}

void DataChannel::handled(uint64_t cost) {
  std::lock_guard lock(mu_);
  if (inbound_.fetch_sub(cost) - cost <= kMaxInbound / 2 && inbound_over_) {
    inbound_over_ = false;
    if (auto host = host_.lock()) host->inbound_pressure(false);
  }
}

void DataChannel::deliver_error(std::string why) {
  events_->push([self = shared_from_this(), why = std::move(why)]() -> awaitable<void> {
    ErrorHandler h;
    {
      std::lock_guard lock(self->mu_);
      h = self->on_error_;
    }
    if (h) h(why);
    co_return;
  });
}

void DataChannel::finish_closed() {
  state_.store(ChannelState::Closed);
  drop_outgoing();
  if (close_reported_.exchange(true)) return;
  events_->push([self = shared_from_this()]() -> awaitable<void> {
    CloseHandler h;
    {
      std::lock_guard lock(self->mu_);
      h = self->on_close_;
    }
    if (h) h();
    co_return;
  });
}

awaitable<void> message_handled() { co_return; }

}  // namespace kelvo::rtc
