// Keys typed through the injector on host layouts other than US: each code
// lands on the physical key the viewer pressed and the host's layout decides
// the character; a paste's V is the key that types v wherever it sits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/input/input_injector.h"
#include "agent/input/input_release.h"
#include "platform/input.h"
#include "tests/support/process/child_process.h"
#include "tests/support/xvfb/xvfb_server.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "tests/agent/input/x11/test_window.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::XvfbServer;

constexpr int kLayoutScreenWidth = 800, kLayoutScreenHeight = 600;

class PasteClipboard final : public ClipboardPaste {
 public:
  Result<void> write_clipboard_verified(std::string_view) override { return {}; }
};

class HostLayouts : public ::testing::Test {
 protected:
  // One server for the suite: started with -noreset (by the fixture), it
  // keeps the layout set last while clients come and go.
  static void SetUpTestSuite() {
    std::string why;
    server_ = XvfbServer::start(kLayoutScreenWidth, kLayoutScreenHeight, &why).release();
    ASSERT_TRUE(server_) << why;
    ASSERT_TRUE(server_->set_monitor("main", 0, 0, kLayoutScreenWidth, kLayoutScreenHeight, true));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_);
    inv_.init();
  }

  void set_layout(const std::string& layout) {
    auto r = test::run_child({"/usr/bin/setxkbmap", "-display", server_->display_name(), layout});
    ASSERT_TRUE(r.exited() && r.exit_code == 0) << "setxkbmap " << layout << ": " << r.err;
  }

  InputInjector open() {
    InjectorEnv env;
    env.monitor_rect = [this](size_t i) { return inv_.monitor_rect(i); };
    env.virtual_desktop_rect = [this] { return inv_.virtual_desktop_rect(); };
    env.open_sink = [] { return platform::open_input_sink(); };
    env.ownership = &ownership_;
    env.clipboard = &clipboard_;
    auto opened = open_input_target(0, std::move(env));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    return std::move(*opened);
  }

  static KeyInput key(const char* action, const std::string& code) {
    return {action, code, "", false, false, false, false};
  }

  // Presses the chord's keys in order and lets go in reverse; the keysym of
  // each key press that reaches the window (under the layout as it is now,
  // modifiers applied), and whether Control was down with it.
  struct Press {
    KeySym sym;
    bool control;
  };
  std::vector<Press> type_chord(InputInjector& injector, TestWindow& window, const std::vector<std::string>& chord,
                                bool paste = false) {
    for (const auto& code : chord) inject_input(injector, key("down", code));
    if (paste) inject_paste(injector, PasteRequest{"pasted", false, true, false, false});
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) inject_input(injector, key("up", *it));
    const size_t presses = chord.size() + (paste ? 1 : 0);
    std::vector<Press> got;
    while (got.size() < presses) {
      auto ev = window.next(5s);
      if (!ev) break;
      if (ev->type != KeyPress) continue;
      char buf[8];
      KeySym sym = NoSymbol;
      XLookupString(&ev->xkey, buf, sizeof buf, &sym, nullptr);
      got.push_back({sym, (ev->xkey.state & ControlMask) != 0});
    }
    return got;
  }

  static XvfbServer* server_;
  DisplayInventory inv_{platform::screen_capture_layer(), platform::display_config()};
  InputOwnership ownership_;
  PasteClipboard clipboard_;
};

XvfbServer* HostLayouts::server_ = nullptr;

TEST_F(HostLayouts, KeysLandOnThePhysicalKeyAndTheLayoutPicksTheCharacter) {
  struct Case {
    const char* layout;
    std::vector<std::string> chord;
    KeySym expected;  // of the chord's last key
  };
  const std::vector<Case> cases = {
      {"us", {"KeyQ"}, XK_q},
      {"us", {"BracketLeft"}, XK_bracketleft},
      {"us", {"Slash"}, XK_slash},
      {"us", {"ShiftLeft", "Digit2"}, XK_at},
      {"us", {"AltRight", "KeyQ"}, XK_q},
      {"de", {"AltRight", "KeyQ"}, XK_at},
      {"de", {"BracketLeft"}, XK_udiaeresis},
      {"de", {"Slash"}, XK_minus},
      {"de", {"Minus"}, XK_ssharp},
      {"de", {"KeyY"}, XK_z},
      {"de", {"AltRight", "KeyE"}, XK_EuroSign},
      {"de", {"AltRight", "Digit8"}, XK_bracketleft},
      {"fr", {"KeyQ"}, XK_a},
      {"fr", {"KeyA"}, XK_q},
      {"fr", {"Digit1"}, XK_ampersand},
      {"fr", {"AltRight", "Digit0"}, XK_at},
  };
  std::string layout;
  for (const auto& c : cases) {
    if (c.layout != layout) {
      layout = c.layout;
      set_layout(layout);
    }
    std::string chord;
    for (const auto& k : c.chord) chord += k + " ";
    SCOPED_TRACE(layout + ": " + chord);
    // A window connected after the change reads with the new layout.
    TestWindow window(kLayoutScreenWidth, kLayoutScreenHeight);
    ASSERT_TRUE(window.dpy());
    window.drain();
    auto injector = open();
    auto got = type_chord(injector, window, c.chord);
    release_at_session_end(injector);
    ASSERT_EQ(got.size(), c.chord.size());
    EXPECT_EQ(got.back().sym, c.expected) << XKeysymToString(got.back().sym);
  }
  set_layout("us");
}

// Ctrl with a paste's V pastes on every layout: the V is whichever key types
// v there, not the key at V's place (another letter on Dvorak).
TEST_F(HostLayouts, ThePasteChordTypesCtrlVOnEveryLayout) {
  for (const char* layout : {"us", "de", "us(dvorak)"}) {
    SCOPED_TRACE(layout);
    set_layout(layout);
    TestWindow window(kLayoutScreenWidth, kLayoutScreenHeight);
    ASSERT_TRUE(window.dpy());
    window.drain();
    auto injector = open();
    auto got = type_chord(injector, window, {"ControlLeft"}, true);
    release_at_session_end(injector);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].sym, XK_v) << XKeysymToString(got[1].sym);
    EXPECT_TRUE(got[1].control);
  }
  set_layout("us");
}

// A server whose keycodes are not evdev's: a key's place does not give its
// keycode there, so keys go by the symbol they carry.
TEST(OtherKeycodes, KeysGoBySymbol) {
  std::string why;
  auto server = XvfbServer::start(kLayoutScreenWidth, kLayoutScreenHeight, &why);
  ASSERT_TRUE(server) << why;
  ASSERT_TRUE(server->set_monitor("main", 0, 0, kLayoutScreenWidth, kLayoutScreenHeight, true));
  auto r = test::run_child(
      {"/usr/bin/setxkbmap", "-display", server->display_name(), "-keycodes", "xfree86", "-layout", "us"});
  ASSERT_TRUE(r.exited() && r.exit_code == 0) << r.err;
  TestWindow window(kLayoutScreenWidth, kLayoutScreenHeight);
  ASSERT_TRUE(window.dpy());
  window.drain();
  auto sink = platform::open_input_sink();
  ASSERT_TRUE(sink);
  // Their keycodes differ between the two sets (evdev's 111 and 119 are
  // other keys here).
  const std::vector<std::pair<uint16_t, KeySym>> keys = {{0x26, XK_Up}, {0x2E, XK_Delete}, {0x51, XK_q}};
  for (const auto& [vk, sym] : keys) {
    EXPECT_TRUE(sink->send(platform::KeyEvent{vk, true}));
    EXPECT_TRUE(sink->send(platform::KeyEvent{vk, false}));
  }
  std::vector<KeySym> got;
  while (got.size() < keys.size()) {
    auto ev = window.next(5s);
    if (!ev) break;
    if (ev->type != KeyPress) continue;
    char buf[8];
    KeySym sym = NoSymbol;
    XLookupString(&ev->xkey, buf, sizeof buf, &sym, nullptr);
    got.push_back(sym);
  }
  EXPECT_EQ(got, (std::vector<KeySym>{XK_Up, XK_Delete, XK_q}));
}

}  // namespace
}  // namespace kelvo::agent
