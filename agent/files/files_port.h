#pragma once
// What the files channel needs of its data channel: sending replies and data,
// the bytes still queued, and whether it is still open. Tests put a fake in
// its place.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"
#include "rtc/types.h"

namespace kelvo::rtc {
class DataChannel;
}

namespace kelvo::agent {

class FilesPort {
 public:
  virtual ~FilesPort() = default;
  virtual Result<void> send_text(std::string_view text) = 0;
  virtual Result<void> send_binary(std::span<const uint8_t> bytes) = 0;
  // Bytes queued and not yet acknowledged; 0 without a transport.
  virtual uint64_t buffered_amount() const = 0;
  virtual rtc::ChannelState state() const = 0;
};

// The port of a real channel. It holds the channel weakly: the channel's
// handlers hold the port, and must not keep the channel alive. A channel
// that is gone reads as closed.
std::shared_ptr<FilesPort> data_channel_port(const std::shared_ptr<rtc::DataChannel>& channel);

}  // namespace kelvo::agent
