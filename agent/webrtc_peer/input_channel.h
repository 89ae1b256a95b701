#pragma once
// The "input" channel of a session with control: its messages are parsed
// and queued for the session's injector; nothing is ever sent back.

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/base/receipt_note.h"
#include "agent/webrtc_peer/input_services.h"
#include "common/async_queue.h"
#include "rtc/data_channel.h"
#include "rtc/types.h"

namespace kelvo::agent {

// What the channel's message handler holds.
struct InputMessageSink {
  std::shared_ptr<const InputServices> services;
  QueueSender<ParsedInput> queue;
  bool control = false;
  bool clipboard = false;
  // Told once that input was used and once that a paste was made, as the
  // injector's queue takes them; empty: nothing is told.
  ReceiptNoteSink note = {};
  std::shared_ptr<std::atomic<bool>> input_noted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paste_noted = std::make_shared<std::atomic<bool>>(false);
};

// One message from the viewer: parsed, and queued when usable. A queue
// whose injector has gone drops it without a word.
void on_input_message(const InputMessageSink& sink, const rtc::Message& message);

// A fresh input queue whose receiving end goes to a new injector for
// `monitor`; returns the sending end.
QueueSender<ParsedInput> start_input_injector(InputServices& services, uint64_t monitor);

// Sets the channel's message handler to on_input_message. The handler (and
// with it the queue's sending end) is dropped when the channel closes, so
// the injector lets go of held keys then rather than when the session is
// finally released.
void wire_input_channel(rtc::DataChannel& channel, InputMessageSink sink);

}  // namespace kelvo::agent
