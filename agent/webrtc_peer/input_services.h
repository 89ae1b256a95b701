#pragma once
// What a peer session needs from input injection: reading the messages of
// the "input" channel and starting the session's injector. The session
// only carries parsed messages from the channel to the injector's queue;
// what they hold belongs to the input side.

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/async_queue.h"

namespace kelvo::agent {

// One usable message of the "input" channel on its way to the injector: a
// pointer, wheel or key event, or an atomic paste. Its content is whatever
// the parser put in, for the injector to read back.
class ParsedInput {
 public:
  enum class Kind : uint8_t { Input, AtomicPaste };

  template <class T>
  static ParsedInput input(T content) {
    return ParsedInput(Kind::Input, std::any(std::move(content)));
  }
  template <class T>
  static ParsedInput atomic_paste(T content) {
    return ParsedInput(Kind::AtomicPaste, std::any(std::move(content)));
  }

  Kind kind() const { return kind_; }
  // The content, or null when it is not a T.
  template <class T>
  const T* get() const {
    return std::any_cast<T>(&content_);
  }

 private:
  ParsedInput(Kind kind, std::any content) : kind_(kind), content_(std::move(content)) {}
  Kind kind_;
  std::any content_;
};

class InputServices {
 public:
  virtual ~InputServices() = default;

  // Nothing for a message that is not usable input (every binary message
  // among them); pastes only when `paste_allowed`. Any thread; never fails.
  virtual std::optional<ParsedInput> parse_input_message(std::span<const uint8_t> bytes, bool is_text,
                                                         bool paste_allowed) const = 0;

  // Starts the session's injector on a thread of its own for `monitor`. It
  // injects what the queue delivers, in order, and releases whatever the
  // session still holds once every sender is gone.
  virtual void spawn_input_injector(QueueReceiver<ParsedInput> queue, uint64_t monitor) = 0;
};

}  // namespace kelvo::agent
