#pragma once
// Where a virtual key sits on the keyboard: the X keycode of that physical
// key on a server whose keycodes are evdev's (the kernel's key number + 8).
// The host's own layout then decides what the key types, as it does for
// the local keyboard.

#include <cstdint>
#include <string_view>

namespace kelvo::platform::x11 {

// The X keycode of the key the virtual key stands for; 0 when it has no
// fixed place (the caller looks the key up by symbol instead).
uint8_t evdev_keycode_of_vk(uint16_t vk);

// True for a keycodes set named like "evdev+aliases(qwerty)".
bool is_evdev_keycodes_name(std::string_view name);

}  // namespace kelvo::platform::x11
