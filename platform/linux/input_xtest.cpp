// Synthetic input through the XTEST extension. Every sink to one display
// shares one X connection: a connection per session would hold one X
// client per session for good (connections are never closed), and many
// sessions would leave the user's own programs none. Each event goes out
// whole under the connection's lock, so one session's events stay in order.

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/input.h"
#include "platform/linux/evdev_keys.h"
#include "platform/linux/x11_connection.h"

namespace kelvo::platform {
namespace {

// The keysym a virtual-key code stands for; NoSymbol for codes that have
// none here. Letters give the lower-case keysym: the keyboard map then
// yields the physical key, and Shift (a key of its own) picks the case.
KeySym vk_to_keysym(uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x15: return XK_Hangul;
    case 0x19: return XK_Hangul_Hanja;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2C: return XK_Print;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    case 0xE2: return XK_less;
    default: return NoSymbol;
  }
}

unsigned x_button(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return 1;
    case MouseButton::Middle: return 2;
    case MouseButton::Right: return 3;
  }
  return 1;
}

// Wheel buttons: X has no wheel amounts, only clicks of buttons 4 to 7.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;
constexpr int32_t kNotch = 120;
// One event never clicks more than this: an absurd amount from a viewer
// must not tie the X server up for minutes.
constexpr int64_t kMaxClicksPerEvent = 100;

// True when the server numbers its keys as evdev does, so a key's place
// on the keyboard gives its keycode whatever the layout.
bool keycodes_are_evdev(Display* d) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return false;
  XkbDescPtr desc = XkbAllocKeyboard();
  if (!desc) return false;
  bool evdev = false;
  if (XkbGetNames(d, XkbKeycodesNameMask, desc) == Success && desc->names && desc->names->keycodes != None) {
    if (char* name = XGetAtomName(d, desc->names->keycodes)) {
      evdev = x11::is_evdev_keycodes_name(name);
      XFree(name);
    }
  }
  XkbFreeKeyboard(desc, 0, True);
  return evdev;
}

// The connection every sink to one display sends on.
struct SharedInput {
  std::mutex mu;
  std::unique_ptr<x11::Connection> conn;
  bool evdev = false;
};

SharedInput& shared_input(const std::string& display) {
  static std::mutex mu;
  static auto* by_display = new std::map<std::string, SharedInput>();  // never destroyed, like its connections
  std::lock_guard lock(mu);
  return (*by_display)[display];
}

// A usable connection in `shared`, opened when there is none or the last
// one's server went away (a server that restarted under the same name
// included). Caller holds shared.mu.
bool ensure_connection(SharedInput& shared) {
  if (shared.conn && !shared.conn->lost()) XSync(shared.conn->get(), False);
  if (!shared.conn || shared.conn->lost()) {
    auto conn = x11::Connection::open();
    if (!conn) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(conn->get(), &event_base, &error_base, &major, &minor)) return false;
    shared.conn = std::move(conn);
  }
  // Looked at again for each new session: the keycodes can be changed.
  shared.evdev = keycodes_are_evdev(shared.conn->get());
  return !shared.conn->lost();
}

// One session's sink: its own wheel remainders on the display's shared
// connection.
class XTestSink final : public InputSink {
 public:
  explicit XTestSink(SharedInput& shared) : shared_(shared) {}

  bool send(const NativeInput& event) override {
    std::lock_guard lock(shared_.mu);
    if (!shared_.conn || shared_.conn->lost()) return false;
    conn_ = shared_.conn.get();
    // Nothing reads this connection's events (keyboard map changes, say):
    // those already read are dropped so they cannot pile up for good.
    Display* d = conn_->get();
    XEvent ignored;
    while (XEventsQueued(d, QueuedAlready) > 0) XNextEvent(d, &ignored);
    bool sent = std::visit([this](const auto& e) { return apply(e); }, event);
    XFlush(conn_->get());
    return sent && !conn_->lost();
  }

 private:
  // The pixel of an absolute point, on the root window as it is now.
  bool to_pixel(AbsolutePoint p, int& x, int& y) {
    auto size = x11::root_size(*conn_);
    if (!size) return false;
    auto scale = [](int32_t a, int extent) {
      double v = std::round(double(std::clamp(a, 0, 65535)) * double(extent - 1) / 65535.0);
      return int(v);
    };
    x = scale(p.x, size->width);
    y = scale(p.y, size->height);
    return true;
  }

  bool move_to(AbsolutePoint p) {
    int x = 0, y = 0;
    if (!to_pixel(p, x, y)) return false;
    return XTestFakeMotionEvent(conn_->get(), DefaultScreen(conn_->get()), x, y, CurrentTime) != 0;
  }

  bool apply(const PointerMove& e) { return move_to(e.to); }

  bool apply(const ButtonEvent& e) {
    if (e.at && !move_to(*e.at)) return false;
    return XTestFakeButtonEvent(conn_->get(), x_button(e.button), e.down ? True : False, CurrentTime) != 0;
  }

  bool click(unsigned button) {
    return XTestFakeButtonEvent(conn_->get(), button, True, CurrentTime) != 0 &&
           XTestFakeButtonEvent(conn_->get(), button, False, CurrentTime) != 0;
  }

  bool apply(const WheelEvent& e) {
    int64_t& carry = e.horizontal ? carry_x_ : carry_y_;
    carry += e.amount;
    int64_t clicks = carry / kNotch;  // toward zero; the rest waits for more
    carry -= clicks * kNotch;
    if (clicks == 0) return true;
    unsigned button = e.horizontal ? (clicks > 0 ? kWheelRight : kWheelLeft) : (clicks > 0 ? kWheelUp : kWheelDown);
    int64_t n = std::min<int64_t>(std::llabs(clicks), kMaxClicksPerEvent);
    for (int64_t i = 0; i < n; ++i) {
      if (!click(button)) return false;
    }
    return true;
  }

  // The key at the virtual key's place where the server's keycodes tell
  // places; otherwise (or when asked) whichever key carries its symbol.
  // A symbol no key carries (a Latin v on a Cyrillic-only layout) falls
  // back to the place: programs there take Ctrl with the key at V's place
  // for Ctrl+V.
  KeyCode keycode_of(const KeyEvent& e) {
    const uint8_t place = shared_.evdev ? x11::evdev_keycode_of_vk(e.vk) : 0;
    if (place != 0 && !e.by_symbol) return place;
    KeySym sym = vk_to_keysym(e.vk);
    KeyCode carrying = sym == NoSymbol ? 0 : keycode_carrying(sym);
    return carrying != 0 ? carrying : place;
  }

  // Asked of the server each time: Xlib's cached map of this connection
  // would miss a layout the user switched to since (it reads no events).
  KeyCode keycode_carrying(KeySym sym) {
    Display* d = conn_->get();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    if (max < min) return 0;
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
    if (!map) return 0;
    KeyCode found = 0;
    // The unshifted symbol first, then the shifted one, as Xlib's own lookup.
    for (int column = 0; column < std::min(per, 2) && found == 0; ++column) {
      for (int code = min; code <= max; ++code) {
        if (map[(code - min) * per + column] == sym) {
          found = KeyCode(code);
          break;
        }
      }
    }
    XFree(map);
    return found;
  }

  bool apply(const KeyEvent& e) {
    KeyCode code = keycode_of(e);
    if (code == 0) return false;
    return XTestFakeKeyEvent(conn_->get(), code, e.down ? True : False, CurrentTime) != 0;
  }

  SharedInput& shared_;
  x11::Connection* conn_ = nullptr;  // the shared one, during send()
  int64_t carry_x_ = 0, carry_y_ = 0;
};

}  // namespace

std::unique_ptr<InputSink> open_input_sink() {
  const char* display = std::getenv("DISPLAY");
  SharedInput& shared = shared_input(display ? display : "");
  std::lock_guard lock(shared.mu);
  if (!ensure_connection(shared)) return nullptr;
  return std::make_unique<XTestSink>(shared);
}

}  // namespace kelvo::platform
