#pragma once
// Synthetic pointer and keyboard events on the local desktop, one event per
// call in the injector's terms: an absolute point on the 0..65535 scale of
// the whole virtual desktop, wheel amounts in 120ths of a notch, keys by
// virtual-key code. Each injector opens a sink of its own; the sinks may
// share one connection to the desktop.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace kelvo::platform {

// A point on the virtual desktop: 0 is its first pixel, 65535 its last.
struct AbsolutePoint {
  int32_t x = 0, y = 0;
  bool operator==(const AbsolutePoint&) const = default;
};

enum class MouseButton : uint8_t { Left, Right, Middle };

struct PointerMove {
  AbsolutePoint to;
  bool operator==(const PointerMove&) const = default;
};
// A button change; without a point the pointer stays where it is.
struct ButtonEvent {
  MouseButton button = MouseButton::Left;
  bool down = false;
  std::optional<AbsolutePoint> at;
  bool operator==(const ButtonEvent&) const = default;
};
// A signed amount in 120ths of a notch: positive scrolls up (vertical) or
// right (horizontal).
struct WheelEvent {
  bool horizontal = false;
  int32_t amount = 0;
  bool operator==(const WheelEvent&) const = default;
};
// A key by virtual-key code: the key at that place on the keyboard (the
// host's layout decides what it types), or with `by_symbol` the key that
// carries the code's symbol on the host's layout (a paste's V, so that
// Ctrl+V pastes on any layout), or the key at its place when none does.
struct KeyEvent {
  uint16_t vk = 0;
  bool down = false;
  bool by_symbol = false;
  bool operator==(const KeyEvent&) const = default;
};

using NativeInput = std::variant<PointerMove, ButtonEvent, WheelEvent, KeyEvent>;

class InputSink {
 public:
  virtual ~InputSink() = default;
  // True when the desktop took the event. A key the keyboard map cannot
  // produce, or a display that has gone, is a failure; never a crash.
  virtual bool send(const NativeInput& event) = 0;
};

// A sink on this machine's desktop (its connection shared with the other
// sinks); nullptr when the desktop cannot be reached.
std::unique_ptr<InputSink> open_input_sink();

}  // namespace kelvo::platform
