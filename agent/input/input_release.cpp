#include "agent/input/input_release.h"

#include <mutex>

#include "agent/input/input_lock.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

constexpr platform::MouseButton kButtons[] = {platform::MouseButton::Left, platform::MouseButton::Right,
                                              platform::MouseButton::Middle};

bool send_event(InputInjector& injector, const platform::NativeInput& event) {
  return injector.sink && injector.sink->send(event);
}

}  // namespace

void release_mouse_button(InputInjector& injector, platform::MouseButton button) {
  InputOwnership& ownership = *injector.env.ownership;
  std::lock_guard lock(ownership.mu);
  const auto index = size_t(button);
  bool& held = injector.held_buttons[index];
  if (!held) return;
  uint64_t& count = ownership.button_counts[index];
  // Another session still holds it down: only this session's share goes.
  bool ok = count > 1 || send_event(injector, platform::ButtonEvent{button, false, std::nullopt});
  if (!ok) return;
  if (count > 0) --count;
  held = false;
}

void release_all_input(InputInjector& injector) {
  for (auto button : kButtons) release_mouse_button(injector, button);
  InputOwnership& ownership = *injector.env.ownership;
  for (const std::string& code : held_keys_in_release_order(injector.held_keys)) {
    auto vk = key_code_to_vk(code);
    if (!vk) continue;
    std::lock_guard lock(ownership.mu);
    auto decision = decide_key_ownership(ownership.key_counts, injector.held_keys, code, false);
    if (decision == OwnershipDecision::Ignore) continue;
    bool ok = false;
    if (decision == OwnershipDecision::Native) ok = send_event(injector, platform::KeyEvent{*vk, false});
    commit_key_ownership(ownership.key_counts, injector.held_keys, code, false, decision, ok);
  }
}

void release_held_input(InputInjector& injector) {
  std::lock_guard input(input_lock());
  release_all_input(injector);
  InputOwnership& ownership = *injector.env.ownership;
  uint64_t abandoned = 0;
  {
    std::lock_guard lock(ownership.mu);
    for (auto button : kButtons) {
      const auto index = size_t(button);
      if (!injector.held_buttons[index]) continue;
      uint64_t& count = ownership.button_counts[index];
      if (count > 0) --count;
      injector.held_buttons[index] = false;
      ++abandoned;
    }
    for (const std::string& code : held_keys_in_release_order(injector.held_keys)) {
      if (drop_key_ownership(ownership.key_counts, injector.held_keys, code)) ++abandoned;
    }
  }
  if (abandoned > 0) {
    LOG_ERROR("tq_agent::input::imp",
              "input teardown: {} native release(s) failed twice; aggregate ownership abandoned so a future session "
              "can recover",
              abandoned);
  }
}

void release_at_session_end(InputInjector& injector) {
  {
    std::lock_guard input(input_lock());
    release_all_input(injector);
  }
  release_held_input(injector);
}

}  // namespace kelvo::agent
