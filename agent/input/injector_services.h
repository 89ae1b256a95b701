#pragma once
// The input side of a peer session: the "input" channel's parser and the
// per-session injector threads.

#include <memory>

#include "agent/input/clipboard_paste.h"
#include "agent/webrtc_peer/input_services.h"

namespace kelvo::agent {

struct InjectorEnv;

class InjectorServices final : public InputServices {
 public:
  // Each injector gets its own copy of `env` (and opens its own sink).
  explicit InjectorServices(std::shared_ptr<const InjectorEnv> env);

  std::optional<ParsedInput> parse_input_message(std::span<const uint8_t> bytes, bool is_text,
                                                 bool paste_allowed) const override;

  // A detached thread: it ends by itself once the queue's sending end has
  // gone and the session's held input is released.
  void spawn_input_injector(QueueReceiver<ParsedInput> queue, uint64_t monitor) override;

 private:
  std::shared_ptr<const InjectorEnv> env_;
};

// The process's input services on this machine's desktop. Pastes go to
// `clipboard`, which must live as long as the process; null: every paste
// is refused with a warning.
std::shared_ptr<InputServices> make_input_services(ClipboardPaste* clipboard);

}  // namespace kelvo::agent
