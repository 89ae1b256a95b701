#include "agent/input/clipboard_senders.h"

#include <chrono>

#include "agent/log_targets.h"
#include "common/json.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

// How often a waiting task looks at its channel.
constexpr auto kChannelCheck = std::chrono::milliseconds(1000);

bool closing_or_closed(const rtc::DataChannel& channel) {
  const auto s = channel.state();
  return s == rtc::ChannelState::Closing || s == rtc::ChannelState::Closed;
}

// The next item, or nothing once the task should end.
template <class T>
awaitable<std::optional<T>> next_item(BroadcastReceiver<T>& rx, const rtc::DataChannel& channel) {
  using Status = typename BroadcastRecv<T>::Status;
  for (;;) {
    auto got = co_await rx.recv_for(kChannelCheck);
    switch (got.status) {
      case Status::Value:
        co_return std::move(got.value);
      case Status::Lagged:
        continue;  // go on with what is still held
      case Status::Closed:
        co_return std::nullopt;
      case Status::Empty:
      case Status::Timeout:
        if (closing_or_closed(channel)) co_return std::nullopt;
        continue;
    }
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> clipboard_image_messages(const std::vector<uint8_t>& png) {
  std::vector<std::vector<uint8_t>> out;
  size_t offset = 0;
  do {
    const size_t n = std::min(kClipboardImageSlice, png.size() - offset);
    const bool last = offset + n == png.size();
    std::vector<uint8_t> message;
    message.reserve(n + 1);
    message.push_back(last ? 1 : 0);
    message.insert(message.end(), png.begin() + offset, png.begin() + offset + n);
    out.push_back(std::move(message));
    offset += n;
  } while (offset < png.size());
  return out;
}

awaitable<void> run_clipboard_text_sender(BroadcastReceiver<std::string> texts,
                                          std::shared_ptr<rtc::DataChannel> channel, ReceiptNoteSink note) {
  for (;;) {
    auto text = co_await next_item(texts, *channel);
    if (!text) co_return;
    auto sent = channel->send_text(to_wire(nlohmann::json{{"t", "clipboard"}, {"text", *text}}));
    if (sent) {
      if (note) note(ReceiptNote::ClipboardSent);
      continue;
    }
    if (closing_or_closed(*channel)) co_return;
    // Still open: the peer refused this one (a text above its message
    // limit); the next clipboard text may well fit.
    LOG_INFO(kPeerLog, "clipboard text of {} bytes not sent: {}", text->size(), sent.error().message());
  }
}

awaitable<void> run_clipboard_image_sender(BroadcastReceiver<PngBytes> images,
                                           std::shared_ptr<rtc::DataChannel> channel, ReceiptNoteSink note) {
  for (;;) {
    auto png = co_await next_item(images, *channel);
    if (!png) co_return;
    if (!*png) continue;
    for (const auto& message : clipboard_image_messages(**png)) {
      if (!channel->send_binary(message)) co_return;
    }
    if (note) note(ReceiptNote::ClipboardSent);
  }
}

}  // namespace kelvo::agent
