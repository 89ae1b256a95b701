#include "agent/files/files_port.h"

#include "rtc/data_channel.h"

namespace kelvo::agent {
namespace {

class DataChannelPort final : public FilesPort {
 public:
  explicit DataChannelPort(std::weak_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}

  Result<void> send_text(std::string_view text) override {
    auto channel = channel_.lock();
    if (!channel) return make_error("the files channel is gone");
    return channel->send_text(text);
  }
  Result<void> send_binary(std::span<const uint8_t> bytes) override {
    auto channel = channel_.lock();
    if (!channel) return make_error("the files channel is gone");
    return channel->send_binary(bytes);
  }
  uint64_t buffered_amount() const override {
    auto channel = channel_.lock();
    return channel ? channel->buffered_amount() : 0;
  }
  rtc::ChannelState state() const override {
    auto channel = channel_.lock();
    return channel ? channel->state() : rtc::ChannelState::Closed;
  }

 private:
  std::weak_ptr<rtc::DataChannel> channel_;
};

}  // namespace

std::shared_ptr<FilesPort> data_channel_port(const std::shared_ptr<rtc::DataChannel>& channel) {
  return std::make_shared<DataChannelPort>(channel);
}

}  // namespace kelvo::agent
