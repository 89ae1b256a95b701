// Every key code the viewer may send reaches the X keycode of the same
// physical key on an evdev X server: the kernel's key number plus 8.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "agent/input/input_injector.h"
#include "platform/linux/evdev_keys.h"

namespace kelvo::agent {
namespace {

TEST(PhysicalKeycodes, EveryCodeLandsOnItsKernelKey) {
  struct Case {
    std::string code;
    int kernel_key;
  };
  std::vector<Case> cases = {
      {"Escape", KEY_ESC},          {"Minus", KEY_MINUS},          {"Equal", KEY_EQUAL},
      {"Backspace", KEY_BACKSPACE}, {"Tab", KEY_TAB},              {"BracketLeft", KEY_LEFTBRACE},
      {"BracketRight", KEY_RIGHTBRACE}, {"Enter", KEY_ENTER},      {"ControlLeft", KEY_LEFTCTRL},
      {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE},     {"Backquote", KEY_GRAVE},
      {"ShiftLeft", KEY_LEFTSHIFT}, {"Backslash", KEY_BACKSLASH},  {"Comma", KEY_COMMA},
      {"Period", KEY_DOT},          {"Slash", KEY_SLASH},          {"ShiftRight", KEY_RIGHTSHIFT},
      {"AltLeft", KEY_LEFTALT},     {"Space", KEY_SPACE},          {"CapsLock", KEY_CAPSLOCK},
      {"F10", KEY_F10},             {"F11", KEY_F11},              {"F12", KEY_F12},
      {"ControlRight", KEY_RIGHTCTRL}, {"AltRight", KEY_RIGHTALT}, {"Home", KEY_HOME},
      {"ArrowUp", KEY_UP},          {"PageUp", KEY_PAGEUP},        {"ArrowLeft", KEY_LEFT},
      {"ArrowRight", KEY_RIGHT},    {"End", KEY_END},              {"ArrowDown", KEY_DOWN},
      {"PageDown", KEY_PAGEDOWN},   {"Insert", KEY_INSERT},        {"Delete", KEY_DELETE},
      {"MetaLeft", KEY_LEFTMETA},   {"MetaRight", KEY_RIGHTMETA},
      // ISO, JIS and Korean keys: each on its own place, none on another key's.
      {"IntlBackslash", KEY_102ND}, {"IntlRo", KEY_RO},            {"IntlYen", KEY_YEN},
      {"Lang1", KEY_HANGEUL},       {"Lang2", KEY_HANJA},
  };
  const int letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
                           KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  for (int i = 0; i < 26; ++i) cases.push_back({std::string("Key") + char('A' + i), letters[i]});
  const int digits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  for (int i = 0; i < 10; ++i) cases.push_back({std::string("Digit") + char('0' + i), digits[i]});
  const int functions[9] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9};
  for (int i = 0; i < 9; ++i) cases.push_back({"F" + std::to_string(i + 1), functions[i]});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto vk = key_code_to_vk(c.code);
    ASSERT_TRUE(vk);
    EXPECT_EQ(platform::x11::evdev_keycode_of_vk(*vk), c.kernel_key + 8);
  }
  // The examples a host on another layout depends on most.
  EXPECT_EQ(platform::x11::evdev_keycode_of_vk(*key_code_to_vk("KeyQ")), 24);
  EXPECT_EQ(platform::x11::evdev_keycode_of_vk(*key_code_to_vk("BracketLeft")), 34);
  EXPECT_EQ(platform::x11::evdev_keycode_of_vk(*key_code_to_vk("Slash")), 61);
  EXPECT_EQ(platform::x11::evdev_keycode_of_vk(*key_code_to_vk("AltRight")), 108);
}

TEST(PhysicalKeycodes, OnlyEvdevKeycodesAreTakenByPlace) {
  EXPECT_TRUE(platform::x11::is_evdev_keycodes_name("evdev+aliases(qwerty)"));
  EXPECT_TRUE(platform::x11::is_evdev_keycodes_name("evdev"));
  EXPECT_FALSE(platform::x11::is_evdev_keycodes_name("xfree86+aliases(qwerty)"));
  EXPECT_FALSE(platform::x11::is_evdev_keycodes_name(""));
}

}  // namespace
}  // namespace kelvo::agent
