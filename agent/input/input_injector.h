#pragma once
// One session's input injector: a plain thread that takes the session's
// input commands off its queue one at a time and turns them into desktop
// input on the session's monitor, with buttons and keys going through the
// process-wide held-input ownership.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/capture/display_inventory.h"
#include "agent/input/clipboard_paste.h"
#include "agent/input/input_message.h"
#include "agent/input/input_ownership.h"
#include "agent/webrtc_peer/input_services.h"
#include "common/async_queue.h"
#include "common/result.h"
#include "platform/input.h"

namespace kelvo::agent {

// What an injector works with. The production set reads the display
// inventory, opens an XTest sink and shares the process's ownership.
struct InjectorEnv {
  // Both are looked up again for every pointer and wheel message, so a
  // display change takes effect with the next one.
  std::function<std::optional<RectF>(size_t index)> monitor_rect;
  std::function<std::optional<RectF>()> virtual_desktop_rect;
  // A fresh sink for one injector; nullptr when the desktop is unreachable.
  std::function<std::unique_ptr<platform::InputSink>()> open_sink;
  InputOwnership* ownership = nullptr;
  // The clipboard a paste writes to; null: pastes are refused.
  ClipboardPaste* clipboard = nullptr;
};

// This machine's displays and desktop, the process's ownership, and
// `clipboard` (which may be null).
InjectorEnv production_injector_env(ClipboardPaste* clipboard);

struct InputInjector {
  double wheel_remainder_x = 0, wheel_remainder_y = 0;
  uint64_t monitor_index = 0;
  HeldKeys held_keys;
  std::array<bool, 3> held_buttons{};  // left, right, middle
  // A browser on Windows sends AltGr as "ControlLeft" and at once "AltRight"
  // (key "AltGraph"). Whether the last key message was a ControlLeft down,
  // and whether the next ControlLeft up belongs to an AltGr (and is dropped).
  bool control_left_just_down = false;
  bool control_left_is_altgr = false;
  std::unique_ptr<platform::InputSink> sink;
  InjectorEnv env;
};

Result<InputInjector> open_input_target(uint64_t monitor_index, InjectorEnv env);

void inject_input(InputInjector& injector, const InputMsg& msg);

// An atomic paste: the clipboard write, then V down and up. The caller
// holds input_lock().
void inject_paste(InputInjector& injector, const PasteRequest& paste);

// A fraction of the monitor as an absolute point on the virtual desktop's
// 0..65535 scale; nothing for a non-finite value or an empty rectangle.
std::optional<platform::AbsolutePoint> map_to_virtual_desktop(double x, double y, const RectF& monitor,
                                                              const RectF& desktop);

std::optional<uint16_t> key_code_to_vk(std::string_view code);

// The V key event typed for a paste, carrying the paste's flags.
KeyInput paste_key_message(std::string_view action, const PasteRequest& paste);

// The thread body: injects what the queue delivers until it closes, then
// releases whatever the session still holds.
void run_input_injector(QueueReceiver<ParsedInput> queue, uint64_t monitor_index, InjectorEnv env);

}  // namespace kelvo::agent
