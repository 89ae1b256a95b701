#include "agent/webrtc_peer/input_channel.h"

#include <memory>
#include <utility>

namespace kelvo::agent {

void on_input_message(const InputMessageSink& sink, const rtc::Message& message) {
  if (!sink.services) return;
  const bool paste_allowed = sink.control && sink.clipboard;
  auto parsed = sink.services->parse_input_message(message.bytes, message.is_text, paste_allowed);
  if (!parsed) return;
  const bool paste = parsed->kind() == ParsedInput::Kind::AtomicPaste;
  // False once the injector has gone; the message is simply lost then.
  if (!sink.queue.send(std::move(*parsed)) || !sink.note) return;
  // A paste puts the viewer's text on the clipboard and types V.
  if (!sink.input_noted->exchange(true)) sink.note(ReceiptNote::InputUsed);
  if (paste && !sink.paste_noted->exchange(true)) sink.note(ReceiptNote::ClipboardReceived);
}

QueueSender<ParsedInput> start_input_injector(InputServices& services, uint64_t monitor) {
  auto [sender, receiver] = make_async_queue<ParsedInput>();
  services.spawn_input_injector(std::move(receiver), monitor);
  return std::move(sender);
}

void wire_input_channel(rtc::DataChannel& channel, InputMessageSink sink) {
  // Shared, so the engine's copy of the handler per message stays cheap.
  auto held = std::make_shared<const InputMessageSink>(std::move(sink));
  channel.on_message([held = std::move(held)](rtc::Message message) {
    on_input_message(*held, message);
    return rtc::message_handled();
  });
  // Weak: the channel keeps this handler, which must not keep the channel.
  channel.on_close([weak = channel.weak_from_this()] {
    if (auto closed = weak.lock()) closed->on_message(nullptr);
  });
}

}  // namespace kelvo::agent
