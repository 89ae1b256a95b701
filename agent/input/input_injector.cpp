#include "agent/input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "agent/input/input_lock.h"
#include "agent/input/input_release.h"
#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

using platform::AbsolutePoint;
using platform::MouseButton;

MouseButton button_of(int64_t wire) {
  if (wire == 0) return MouseButton::Left;
  if (wire == 2) return MouseButton::Right;
  return MouseButton::Middle;
}

// The point of (x, y) on the session's monitor as the desktop is now.
std::optional<AbsolutePoint> current_point(InputInjector& injector, double x, double y) {
  auto monitor = injector.env.monitor_rect(size_t(injector.monitor_index));
  if (!monitor) return std::nullopt;
  auto desktop = injector.env.virtual_desktop_rect();
  if (!desktop) return std::nullopt;
  return map_to_virtual_desktop(x, y, *monitor, *desktop);
}

bool send(InputInjector& injector, const platform::NativeInput& event) {
  return injector.sink && injector.sink->send(event);
}

void inject_mouse(InputInjector& injector, const MouseInput& m) {
  if (m.action == "move") {
    if (auto point = current_point(injector, m.x, m.y)) (void)send(injector, platform::PointerMove{*point});
    return;
  }
  const bool down = m.action == "down";
  if (!down && m.action != "up") return;
  const MouseButton button = button_of(m.button);
  const auto index = size_t(button);
  bool& held = injector.held_buttons[index];
  auto point = current_point(injector, m.x, m.y);
  // A press needs a place; a release goes out even when the monitor is gone.
  if (down && !point) return;
  if (!down && !held) return;
  InputOwnership& ownership = *injector.env.ownership;
  std::lock_guard lock(ownership.mu);
  uint64_t& count = ownership.button_counts[index];
  auto decision = decide_button_ownership(count, held, down);
  bool ok = false;
  if (decision == OwnershipDecision::Native) ok = send(injector, platform::ButtonEvent{button, down, point});
  commit_button_ownership(count, held, down, decision, ok);
}

int32_t clamp_amount(double t) {
  if (std::isnan(t)) return 0;
  return int32_t(std::clamp(t, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

// A remainder that an overflowing sum turned into a non-number would kill
// every later wheel message; it starts over instead.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

void inject_wheel(InputInjector& injector, const WheelInput& w) {
  if (!std::isfinite(w.dx) || !std::isfinite(w.dy)) return;
  // The wheel acts where the pointer is; the monitor only has to be there.
  if (!current_point(injector, 0.5, 0.5)) return;
  double rx = injector.wheel_remainder_x + 1.2 * w.dx;
  double ry = injector.wheel_remainder_y - 1.2 * w.dy;  // positive dy scrolls down
  double tx = std::trunc(rx), ty = std::trunc(ry);
  int32_t horizontal = clamp_amount(tx), vertical = clamp_amount(ty);
  injector.wheel_remainder_x = finite_or_zero(rx - tx);
  injector.wheel_remainder_y = finite_or_zero(ry - ty);
  if (vertical != 0) (void)send(injector, platform::WheelEvent{false, vertical});
  if (horizontal != 0) (void)send(injector, platform::WheelEvent{true, horizontal});
}

// `by_symbol`: the key that carries the code's symbol on the host's layout
// instead of the key at the code's place.
void inject_key(InputInjector& injector, const KeyInput& k, bool by_symbol = false) {
  const bool down = k.action == "down";
  if (!down && k.action != "up") return;
  auto vk = key_code_to_vk(k.code);
  if (!vk) return;
  InputOwnership& ownership = *injector.env.ownership;
  std::lock_guard lock(ownership.mu);
  auto decision = decide_key_ownership(ownership.key_counts, injector.held_keys, k.code, down);
  if (decision == OwnershipDecision::Ignore) return;
  bool ok = false;
  if (decision == OwnershipDecision::Native) ok = send(injector, platform::KeyEvent{*vk, down, by_symbol});
  commit_key_ownership(ownership.key_counts, injector.held_keys, k.code, down, decision, ok);
}

// A key message from the viewer. The ControlLeft that a browser on Windows
// sends just before an AltGr's "AltRight" is part of that key: with it
// held, AltGr would type Ctrl+@ instead of @ on a German host. It is let go
// through the ownership like any up, and its own up is dropped. A Control
// pressed before another key message stays.
void inject_key_message(InputInjector& injector, const KeyInput& k) {
  const bool after_control_left = std::exchange(injector.control_left_just_down, false);
  if (k.code == "ControlLeft") {
    if (k.action == "up" && std::exchange(injector.control_left_is_altgr, false)) return;
    if (k.action == "down") {
      injector.control_left_is_altgr = false;
      injector.control_left_just_down = true;
    }
  } else if (k.code == "AltRight" && k.key == "AltGraph" && k.action == "down" && after_control_left) {
    inject_key(injector, KeyInput{"up", "ControlLeft", "Control", false, false, false, false});
    injector.control_left_is_altgr = true;
  }
  inject_key(injector, k);
}

}  // namespace

InjectorEnv production_injector_env(ClipboardPaste* clipboard) {
  InjectorEnv env;
  env.monitor_rect = [](size_t index) { return monitor_rect(index); };
  env.virtual_desktop_rect = [] { return virtual_desktop_rect(); };
  env.open_sink = [] { return platform::open_input_sink(); };
  env.ownership = &input_ownership();
  env.clipboard = clipboard;
  return env;
}

Result<InputInjector> open_input_target(uint64_t monitor_index, InjectorEnv env) {
  if (!env.monitor_rect(size_t(monitor_index))) return Error("selected Windows monitor is unavailable");
  if (!env.virtual_desktop_rect()) return Error("Windows virtual desktop is unavailable");
  InputInjector injector;
  injector.sink = env.open_sink ? env.open_sink() : nullptr;
  if (!injector.sink) return Error("input injection is unavailable: the X display cannot be opened");
  if (!env.ownership) env.ownership = &input_ownership();
  injector.monitor_index = monitor_index;
  injector.env = std::move(env);
  return injector;
}

void inject_input(InputInjector& injector, const InputMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MouseInput>) {
          inject_mouse(injector, m);
        } else if constexpr (std::is_same_v<T, WheelInput>) {
          inject_wheel(injector, m);
        } else {
          inject_key_message(injector, m);
        }
      },
      msg);
}

void inject_paste(InputInjector& injector, const PasteRequest& paste) {
  injector.control_left_just_down = false;  // a key message of its own
  Result<void> written = injector.env.clipboard ? injector.env.clipboard->write_clipboard_verified(paste.text)
                                                : Result<void>(Error("clipboard is not available"));
  if (!written) {
    LOG_WARN(kPeerLog, "atomic paste suppressed: {}", written.error().message());
    return;
  }
  // Only V: the viewer's own modifier events are its business. The V is
  // whichever key types v on the host's layout: the key at V's place types
  // another letter on some layouts (Dvorak), and Ctrl with it does not paste.
  inject_key(injector, paste_key_message("down", paste), true);
  inject_key(injector, paste_key_message("up", paste), true);
}

std::optional<AbsolutePoint> map_to_virtual_desktop(double x, double y, const RectF& m, const RectF& v) {
  for (double value : {x, y, m.x, m.y, m.width, m.height, v.x, v.y, v.width, v.height}) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  if (!(m.width > 0) || !(m.height > 0) || !(v.width > 0) || !(v.height > 0)) return std::nullopt;
  double cx = std::clamp(x, 0.0, 1.0), cy = std::clamp(y, 0.0, 1.0);
  double px = m.x + std::max(m.width - 1, 0.0) * cx;
  double py = m.y + std::max(m.height - 1, 0.0) * cy;
  double ax = std::round((px - v.x) * 65535 / std::max(v.width - 1, 1.0));
  double ay = std::round((py - v.y) * 65535 / std::max(v.height - 1, 1.0));
  return AbsolutePoint{int32_t(std::clamp(ax, 0.0, 65535.0)), int32_t(std::clamp(ay, 0.0, 65535.0))};
}

std::optional<uint16_t> key_code_to_vk(std::string_view code) {
  // One byte after "Key" or "Digit", taken as it is.
  if (code.size() == 4 && code.starts_with("Key")) return uint8_t(code[3]);
  if (code.size() == 6 && code.starts_with("Digit")) return uint8_t(code[5]);
  if (code.size() == 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') return uint16_t(0x70 + (code[1] - '1'));
  struct Named {
    std::string_view code;
    uint16_t vk;
  };
  static constexpr Named kNamed[] = {
      {"F10", 0x79},         {"F11", 0x7A},         {"F12", 0x7B},        {"Enter", 0x0D},
      {"Escape", 0x1B},      {"Backspace", 0x08},   {"Tab", 0x09},        {"Space", 0x20},
      {"Minus", 0xBD},       {"Equal", 0xBB},       {"BracketLeft", 0xDB}, {"BracketRight", 0xDD},
      {"Backslash", 0xDC},   {"Semicolon", 0xBA},   {"Quote", 0xDE},      {"Backquote", 0xC0},
      {"Comma", 0xBC},       {"Period", 0xBE},      {"Slash", 0xBF},      {"CapsLock", 0x14},
      {"Insert", 0x2D},      {"Delete", 0x2E},      {"Home", 0x24},       {"End", 0x23},
      {"PageUp", 0x21},      {"PageDown", 0x22},    {"ArrowLeft", 0x25},  {"ArrowUp", 0x26},
      {"ArrowRight", 0x27},  {"ArrowDown", 0x28},   {"ShiftLeft", 0xA0},  {"ShiftRight", 0xA1},
      {"ControlLeft", 0xA2}, {"ControlRight", 0xA3}, {"AltLeft", 0xA4},   {"AltRight", 0xA5},
      {"MetaLeft", 0x5B},    {"MetaRight", 0x5C},
      // Keys of ISO, JIS and Korean keyboards; their characters come from
      // the host's layout like every other key's. Windows gives the Yen key
      // Backslash's virtual key on Japanese layouts; here it needs one of its
      // own (VK_OEM_8, unused otherwise) to land on its own place.
      {"IntlBackslash", 0xE2}, {"IntlRo", 0xC1},    {"IntlYen", 0xDF},    {"Lang1", 0x15},
      {"Lang2", 0x19},
  };
  for (const auto& named : kNamed) {
    if (named.code == code) return named.vk;
  }
  return std::nullopt;
}

KeyInput paste_key_message(std::string_view action, const PasteRequest& paste) {
  KeyInput key;
  key.action = std::string(action);
  key.code = "KeyV";
  key.meta = paste.meta;
  key.ctrl = paste.ctrl;
  key.alt = paste.alt;
  key.shift = paste.shift;
  return key;
}

void run_input_injector(QueueReceiver<ParsedInput> queue, uint64_t monitor_index, InjectorEnv env) {
  auto opened = open_input_target(monitor_index, std::move(env));
  if (!opened) {
    LOG_ERROR(kPeerLog, "injector init failed: {}", opened.error().message());
    return;  // the queue goes with us: later sends fail and are dropped
  }
  InputInjector& injector = *opened;
  while (auto command = queue.recv_blocking()) {
    std::lock_guard lock(input_lock());
    if (const auto* msg = command->get<InputMsg>()) {
      inject_input(injector, *msg);
    } else if (const auto* paste = command->get<PasteRequest>()) {
      inject_paste(injector, *paste);
    }
  }
  release_at_session_end(injector);
  LOG_DEBUG(kPeerLog, "injector: session ended, released held input");
}

}  // namespace kelvo::agent
