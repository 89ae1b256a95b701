#include "agent/input/audio.h"

#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {

bool audio_request_flag(std::span<const uint8_t> message) { return !message.empty() && message[0] != 0; }

void setup_audio_channel(std::shared_ptr<rtc::DataChannel> channel, std::string session_label,
                         asio::any_io_executor) {
  // Each handler keeps its own copy of the label and only a weak reference
  // to the channel that holds it.
  std::weak_ptr<rtc::DataChannel> weak = channel;
  channel->on_open([weak, label = session_label] {
    if (auto open = weak.lock()) (void)open->send_text(R"({"supported":false})");
    LOG_INFO(kPeerLog, "session {}: audio channel open (supported={})", label, false);
  });
  channel->on_message([label = session_label](rtc::Message message) {
    if (audio_request_flag(message.bytes))
      LOG_INFO(kPeerLog, "session {}: audio requested but unsupported here", label);
    return rtc::message_handled();
  });
  channel->on_close([] {});
}

}  // namespace kelvo::agent
