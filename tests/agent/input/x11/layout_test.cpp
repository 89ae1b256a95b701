// Keys typed through the injector on host layouts other than US: each code
// lands on the physical key the viewer pressed and the host's layout decides
// the character; a paste's V is the key that types v wherever it sits.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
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

  static KeyInput key(const char* action, const std::string& code, const std::string& text = "") {
    return {action, code, text, false, false, false, false};
  }

  // Presses the chord's keys in order and lets go in reverse; the keysym of
  // each key press that reaches the window (under the layout as it is now,
  // modifiers applied), and whether Control was down with it.
  struct Press {
    KeySym sym;
    bool control;
    unsigned keycode;
  };
  std::vector<Press> type_chord(InputInjector& injector, TestWindow& window, const std::vector<std::string>& chord,
                                bool paste = false) {
    for (const auto& code : chord) inject_input(injector, key("down", code));
    if (paste) inject_paste(injector, PasteRequest{"pasted", false, true, false, false});
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) inject_input(injector, key("up", *it));
    return presses(window, chord.size() + (paste ? 1 : 0));
  }

  // The first `count` key presses that reach the window.
  static std::vector<Press> presses(TestWindow& window, size_t count) {
    std::vector<Press> got;
    while (got.size() < count) {
      auto ev = window.next(5s);
      if (!ev) break;
      if (ev->type != KeyPress) continue;
      char buf[8];
      KeySym sym = NoSymbol;
      XLookupString(&ev->xkey, buf, sizeof buf, &sym, nullptr);
      got.push_back({sym, (ev->xkey.state & ControlMask) != 0, ev->xkey.keycode});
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
      {"de", {"IntlBackslash"}, XK_less},
      {"de", {"ShiftLeft", "IntlBackslash"}, XK_greater},
      {"de", {"AltRight", "IntlBackslash"}, XK_bar},
      {"fr", {"KeyQ"}, XK_a},
      {"fr", {"KeyA"}, XK_q},
      {"fr", {"Digit1"}, XK_ampersand},
      {"fr", {"AltRight", "Digit0"}, XK_at},
      {"fr", {"IntlBackslash"}, XK_less},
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
// v there, not the key at V's place (another letter on Dvorak); on a layout
// without a Latin v it is the key at V's place, which programs there take
// for Ctrl+V.
TEST_F(HostLayouts, ThePasteChordTypesCtrlVOnEveryLayout) {
  constexpr unsigned kVPlace = 47 + 8;  // the kernel's KEY_V on evdev keycodes
  struct Case {
    const char* layout;
    KeySym sym;
  };
  for (const Case& c : {Case{"us", XK_v}, Case{"de", XK_v}, Case{"us(dvorak)", XK_v}, Case{"ru", XK_Cyrillic_em}}) {
    SCOPED_TRACE(c.layout);
    set_layout(c.layout);
    TestWindow window(kLayoutScreenWidth, kLayoutScreenHeight);
    ASSERT_TRUE(window.dpy());
    window.drain();
    auto injector = open();
    auto got = type_chord(injector, window, {"ControlLeft"}, true);
    release_at_session_end(injector);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].sym, c.sym) << XKeysymToString(got[1].sym);
    EXPECT_TRUE(got[1].control);
    if (c.sym == XK_Cyrillic_em) {
      EXPECT_EQ(got[1].keycode, kVPlace);
    }
  }
  set_layout("us");
}

// A browser on Windows sends AltGr as ControlLeft (key "Control") and at
// once AltRight (key "AltGraph"); that Control is part of AltGr and must
// not reach the host with it, or AltGr+Q types Ctrl+@ on a German host. A
// Control the user pressed before another key stays down.
TEST_F(HostLayouts, AltGrFromABrowserOnWindowsTypesTheCharacter) {
  struct Step {
    const char* action;
    const char* code;
    const char* key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // all downs come before the ups they release
    KeySym sym;               // of the last key press
    bool control;             // whether Control was down with it
  };
  const Step ctrl_down{"down", "ControlLeft", "Control"}, ctrl_up{"up", "ControlLeft", "Control"};
  const Step altgr_down{"down", "AltRight", "AltGraph"}, altgr_up{"up", "AltRight", "AltGraph"};
  const std::vector<Case> cases = {
      {"AltGr+Q", {altgr_down, {"down", "KeyQ", "@"}, {"up", "KeyQ", "@"}, altgr_up}, XK_at, false},
      {"AltGr+Q with ControlLeft",
       {ctrl_down, altgr_down, {"down", "KeyQ", "@"}, {"up", "KeyQ", "@"}, ctrl_up, altgr_up},
       XK_at,
       false},
      {"AltGr+E", {altgr_down, {"down", "KeyE", "€"}, {"up", "KeyE", "€"}, altgr_up}, XK_EuroSign, false},
      {"AltGr+E with ControlLeft",
       {ctrl_down, altgr_down, {"down", "KeyE", "€"}, {"up", "KeyE", "€"}, altgr_up, ctrl_up},
       XK_EuroSign,
       false},
      {"Ctrl held, another key, then AltGr",
       {ctrl_down, {"down", "KeyA", "a"}, {"up", "KeyA", "a"}, altgr_down, {"down", "KeyQ", "@"}, {"up", "KeyQ", "@"},
        altgr_up, ctrl_up},
       XK_at,
       true},
  };
  set_layout("de");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow window(kLayoutScreenWidth, kLayoutScreenHeight);
    ASSERT_TRUE(window.dpy());
    window.drain();
    auto injector = open();
    size_t downs = 0;
    for (const Step& s : c.steps) {
      inject_input(injector, key(s.action, s.code, s.key));
      if (std::string_view(s.action) == "down") ++downs;
    }
    // Every key is up again and the ownership agrees: nothing is held.
    EXPECT_TRUE(injector.held_keys.empty());
    EXPECT_TRUE(ownership_.key_counts.empty());
    auto got = presses(window, downs);
    release_at_session_end(injector);
    ASSERT_EQ(got.size(), downs);
    EXPECT_EQ(got.back().sym, c.sym) << XKeysymToString(got.back().sym);
    EXPECT_EQ(got.back().control, c.control);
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
