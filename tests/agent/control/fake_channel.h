#pragma once
// A real data channel with nobody on the other end: sends land in its
// outgoing queue, where the test reads them back.

#include <memory>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/sctp_transport.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::test {

class FakeChannelHost final : public rtc::ChannelHost {
 public:
  uint64_t limit = 0;
  uint64_t max_message_size() const override { return limit; }
  void request_flush() override {}
  void request_close(uint16_t) override {}
  void inbound_pressure(bool) override {}
};

struct SentMessage {
  std::string bytes;
  bool is_text = false;
};

class FakeChannel {
 public:
  explicit FakeChannel(const std::string& label = "control", bool open = true)
      : host_(std::make_shared<FakeChannelHost>()),
        channel_(std::make_shared<rtc::DataChannel>(
            label, rtc::DataChannelInit{},
            rtc::EventQueue::create(asio::make_strand(asio::any_io_executor(process_runtime().get_executor()))),
            host_)) {
    channel_->set_id(3);
    if (open) channel_->set_state(rtc::ChannelState::Open);
  }

  const std::shared_ptr<rtc::DataChannel>& get() const { return channel_; }
  FakeChannelHost& host() { return *host_; }
  void set_state(rtc::ChannelState s) { channel_->set_state(s); }

  // Everything sent since the last call.
  std::vector<SentMessage> take() {
    std::vector<SentMessage> out;
    rtc::DataChannel::Outgoing o;
    while (channel_->pop_outgoing(o)) {
      const bool text = o.ppid == rtc::ppid::kString || o.ppid == rtc::ppid::kStringEmpty;
      const bool empty = o.ppid == rtc::ppid::kStringEmpty || o.ppid == rtc::ppid::kBinaryEmpty;
      out.push_back({empty ? std::string() : std::string(o.wire.begin(), o.wire.end()), text});
    }
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& m : take())
      if (m.is_text) out.push_back(m.bytes);
    return out;
  }

 private:
  std::shared_ptr<FakeChannelHost> host_;
  std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace kelvo::test
