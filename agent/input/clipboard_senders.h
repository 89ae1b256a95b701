#pragma once
// A session's two clipboard tasks: new local clipboard texts as
// {"t":"clipboard","text":…} and PNG images as binary slices, each one flag
// byte (1 on the last slice) and up to 16,000 bytes of the file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/receipt_note.h"
#include "agent/input/clipboard_hub.h"
#include "common/asio.h"
#include "common/broadcast.h"
#include "rtc/data_channel.h"

namespace kelvo::agent {

inline constexpr size_t kClipboardImageSlice = 16'000;

// The binary messages of one PNG, in order.
std::vector<std::vector<uint8_t>> clipboard_image_messages(const std::vector<uint8_t>& png);

// Both end when the channel is closing or closed (seen on a failed send or
// while waiting) or their broadcast closes; a lagging receiver skips what
// it missed. `note` hears of every text or image sent whole.
awaitable<void> run_clipboard_text_sender(BroadcastReceiver<std::string> texts,
                                          std::shared_ptr<rtc::DataChannel> channel, ReceiptNoteSink note = {});
awaitable<void> run_clipboard_image_sender(BroadcastReceiver<PngBytes> images,
                                           std::shared_ptr<rtc::DataChannel> channel, ReceiptNoteSink note = {});

}  // namespace kelvo::agent
