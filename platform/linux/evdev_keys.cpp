#include "platform/linux/evdev_keys.h"

namespace kelvo::platform::x11 {
namespace {

// Linux input key numbers (linux/input-event-codes.h); X adds 8.
constexpr uint8_t kXOffset = 8;

// Letters A..Z in the order of their virtual keys.
constexpr uint8_t kLetters[26] = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,  // A..M
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,  // N..Z
};
// Digits 0..9 on the main block.
constexpr uint8_t kDigits[10] = {11, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Keypad 0..9.
constexpr uint8_t kKeypad[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
// F1..F24.
constexpr uint8_t kFunction[24] = {59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  87,  88,
                                   183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194};

uint8_t evdev_key_of_vk(uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return kLetters[vk - 'A'];
  if (vk >= '0' && vk <= '9') return kDigits[vk - '0'];
  if (vk >= 0x60 && vk <= 0x69) return kKeypad[vk - 0x60];
  if (vk >= 0x70 && vk <= 0x87) return kFunction[vk - 0x70];
  switch (vk) {
    case 0x08: return 14;   // Backspace
    case 0x09: return 15;   // Tab
    case 0x0D: return 28;   // Enter
    case 0x10: return 42;   // Shift: the left one
    case 0x11: return 29;   // Control: the left one
    case 0x12: return 56;   // Alt: the left one
    case 0x13: return 119;  // Pause
    case 0x14: return 58;   // CapsLock
    case 0x15: return 122;  // Lang1: Hangul
    case 0x19: return 123;  // Lang2: Hanja
    case 0x1B: return 1;    // Escape
    case 0x20: return 57;   // Space
    case 0x21: return 104;  // PageUp
    case 0x22: return 109;  // PageDown
    case 0x23: return 107;  // End
    case 0x24: return 102;  // Home
    case 0x25: return 105;  // ArrowLeft
    case 0x26: return 103;  // ArrowUp
    case 0x27: return 106;  // ArrowRight
    case 0x28: return 108;  // ArrowDown
    case 0x2C: return 99;   // PrintScreen
    case 0x2D: return 110;  // Insert
    case 0x2E: return 111;  // Delete
    case 0x5B: return 125;  // MetaLeft
    case 0x5C: return 126;  // MetaRight
    case 0x5D: return 127;  // ContextMenu
    case 0x6A: return 55;   // NumpadMultiply
    case 0x6B: return 78;   // NumpadAdd
    case 0x6D: return 74;   // NumpadSubtract
    case 0x6E: return 83;   // NumpadDecimal
    case 0x6F: return 98;   // NumpadDivide
    case 0x90: return 69;   // NumLock
    case 0x91: return 70;   // ScrollLock
    case 0xA0: return 42;   // ShiftLeft
    case 0xA1: return 54;   // ShiftRight
    case 0xA2: return 29;   // ControlLeft
    case 0xA3: return 97;   // ControlRight
    case 0xA4: return 56;   // AltLeft
    case 0xA5: return 100;  // AltRight: the layout's AltGr where it has one
    case 0xBA: return 39;   // Semicolon
    case 0xBB: return 13;   // Equal
    case 0xBC: return 51;   // Comma
    case 0xBD: return 12;   // Minus
    case 0xBE: return 52;   // Period
    case 0xBF: return 53;   // Slash
    case 0xC0: return 41;   // Backquote
    case 0xC1: return 89;   // IntlRo
    case 0xDB: return 26;   // BracketLeft
    case 0xDC: return 43;   // Backslash
    case 0xDD: return 27;   // BracketRight
    case 0xDE: return 40;   // Quote
    case 0xDF: return 124;  // IntlYen
    case 0xE2: return 86;   // IntlBackslash: left of Z on ISO keyboards
    default: return 0;
  }
}

}  // namespace

uint8_t evdev_keycode_of_vk(uint16_t vk) {
  uint8_t key = evdev_key_of_vk(vk);
  return key == 0 ? 0 : uint8_t(key + kXOffset);
}

bool is_evdev_keycodes_name(std::string_view name) { return name.starts_with("evdev"); }

}  // namespace kelvo::platform::x11
