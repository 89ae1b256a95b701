#pragma once
// The messages of the "input" data channel: pointer, wheel and key events
// (`InputMsg`) and the atomic paste, and the parser that decides which of
// them reach a session's injector.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace kelvo::agent {

struct MouseInput {
  std::string action;  // "move", "down", "up"
  int64_t button = 0;  // 0 left, 2 right, anything else middle
  double x = 0, y = 0;  // fractions of the monitor, 0 first pixel, 1 last
  bool operator==(const MouseInput&) const = default;
};

struct WheelInput {
  double dx = 0, dy = 0;  // positive: right, down
  bool operator==(const WheelInput&) const = default;
};

struct KeyInput {
  std::string action;  // "down", "up"
  std::string code;    // the physical key ("KeyA", "ShiftLeft", ...)
  std::string key;     // never injected; only tells AltGr's "AltRight" ("AltGraph")
  bool meta = false, ctrl = false, alt = false, shift = false;
  bool operator==(const KeyInput&) const = default;
};

using InputMsg = std::variant<MouseInput, WheelInput, KeyInput>;

// An accepted atomic paste: the text goes on the clipboard, then V is typed.
struct PasteRequest {
  std::string text;
  bool meta = false, ctrl = false, alt = false, shift = false;
  bool operator==(const PasteRequest&) const = default;
};

using InputCommand = std::variant<InputMsg, PasteRequest>;

// Longest message read at all, in bytes.
inline constexpr size_t kMaxInputMessageBytes = 15999;

// One message as the channel delivered it; nothing when it is not usable
// input. Pastes only when `paste_allowed` (control and clipboard granted).
// Keeps no state; any thread.
std::optional<InputCommand> parse_input_message(std::span<const uint8_t> bytes, bool is_text, bool paste_allowed);

}  // namespace kelvo::agent
