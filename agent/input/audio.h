#pragma once
// The session's "audio" channel: this agent streams no sound, so the
// channel only tells the viewer so when it opens and logs any request.

#include <memory>
#include <span>
#include <string>

#include "common/asio.h"
#include "rtc/data_channel.h"

namespace kelvo::agent {

void setup_audio_channel(std::shared_ptr<rtc::DataChannel> channel, std::string session_label,
                         asio::any_io_executor executor);

// True when the message has a first byte and it is not 0.
bool audio_request_flag(std::span<const uint8_t> message);

}  // namespace kelvo::agent
