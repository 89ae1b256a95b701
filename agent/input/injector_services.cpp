#include "agent/input/injector_services.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/input/input_injector.h"
#include "common/log.h"

namespace kelvo::agent {

InjectorServices::InjectorServices(std::shared_ptr<const InjectorEnv> env) : env_(std::move(env)) {}

std::optional<ParsedInput> InjectorServices::parse_input_message(std::span<const uint8_t> bytes, bool is_text,
                                                                 bool paste_allowed) const {
  auto command = agent::parse_input_message(bytes, is_text, paste_allowed);
  if (!command) return std::nullopt;
  if (auto* paste = std::get_if<PasteRequest>(&*command)) return ParsedInput::atomic_paste(std::move(*paste));
  return ParsedInput::input(std::get<InputMsg>(std::move(*command)));
}

void InjectorServices::spawn_input_injector(QueueReceiver<ParsedInput> queue, uint64_t monitor) {
  auto body = [queue = std::move(queue), monitor, env = *env_]() mutable {
    try {
      run_input_injector(std::move(queue), monitor, std::move(env));
    } catch (const std::exception& e) {
      log::log_panic("input injector", e.what());
    } catch (...) {
      log::log_panic("input injector", "unknown exception");
    }
  };
  try {
    // Nobody joins it: it lives exactly as long as the session's input.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // The queue went with the thread that never ran: the session keeps
    // going without input, as when the injector cannot start.
    LOG_ERROR("tq_agent::webrtc_peer", "injector init failed: {}", e.what());
  }
}

std::shared_ptr<InputServices> make_input_services(ClipboardPaste* clipboard) {
  return std::make_shared<InjectorServices>(std::make_shared<const InjectorEnv>(production_injector_env(clipboard)));
}

}  // namespace kelvo::agent
