// The injector against a recording desktop: mapping, wheel, keys, buttons,
// pastes, and what a session's end releases.
#include <gtest/gtest.h>

#include <thread>

#include "agent/input/input_injector.h"
#include "agent/input/input_lock.h"
#include "agent/input/input_release.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/input/fake_desktop.h"

namespace kelvo::agent {
namespace {

using platform::AbsolutePoint;
using platform::ButtonEvent;
using platform::KeyEvent;
using platform::MouseButton;
using platform::NativeInput;
using platform::PointerMove;
using platform::WheelEvent;
using test::FakeDesktop;

std::vector<NativeInput> events(FakeDesktop& desktop) {
  std::vector<NativeInput> out;
  for (const auto& s : desktop.sent()) out.push_back(s.event);
  return out;
}

InputInjector open(FakeDesktop& desktop, InputOwnership& ownership, uint64_t monitor = 0,
                   ClipboardPaste* clipboard = nullptr) {
  auto opened = open_input_target(monitor, desktop.env(ownership, clipboard));
  EXPECT_TRUE(opened) << opened.error().message();
  return std::move(*opened);
}

MouseInput mouse(const char* action, int64_t button, double x, double y) { return {action, button, x, y}; }
KeyInput key(const char* action, const char* code, const char* text = "") {
  return {action, code, text, false, false, false, false};
}

TEST(MapToVirtualDesktop, ScalesFractionsOntoTheDesktop) {
  const RectF one{0, 0, 1920, 1080};
  struct Case {
    double x, y;
    RectF monitor, desktop;
    std::optional<AbsolutePoint> expected;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {0.5, 0.5, one, one, AbsolutePoint{32768, 32768}},
      {1, 1, one, one, AbsolutePoint{65535, 65535}},
      {-3, 0, one, one, AbsolutePoint{0, 0}},
      {7, 0, one, one, AbsolutePoint{65535, 0}},
      {0, 0, {1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, AbsolutePoint{32776, 0}},
      {nan, 0, one, one, std::nullopt},
      {0.5, std::numeric_limits<double>::infinity(), one, one, std::nullopt},
      {0.5, 0.5, {0, 0, 0, 1080}, one, std::nullopt},
      {0.5, 0.5, one, {0, 0, 1920, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(map_to_virtual_desktop(c.x, c.y, c.monitor, c.desktop), c.expected);
  }
}

TEST(KeyCodeToVk, MatchesTheTableExactly) {
  const std::vector<std::pair<const char*, std::optional<uint16_t>>> cases = {
      {"KeyA", 0x41},        {"KeyZ", 0x5A},       {"Keya", 0x61},      {"Digit0", 0x30},    {"Digit9", 0x39},
      {"Digitx", 0x78},      {"F1", 0x70},         {"F9", 0x78},        {"F10", 0x79},       {"F12", 0x7B},
      {"Enter", 0x0D},       {"Space", 0x20},      {"Quote", 0xDE},     {"ArrowUp", 0x26},   {"ShiftLeft", 0xA0},
      {"ControlRight", 0xA3}, {"MetaLeft", 0x5B},  {"F13", std::nullopt}, {"F0", std::nullopt},
      {"Numpad1", std::nullopt}, {"NumLock", std::nullopt}, {"KeyAA", std::nullopt}, {"keyA", std::nullopt},
      {"Key", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [code, vk] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(key_code_to_vk(code), vk);
  }
}

TEST(Injector, MovesAndButtonsLandOnTheSessionsMonitor) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto injector = open(desktop, ownership, /*monitor=*/1);
  inject_input(injector, mouse("move", 0, 0, 0));
  inject_input(injector, mouse("down", 0, 0, 0));
  inject_input(injector, mouse("up", 0, 0, 0));
  inject_input(injector, mouse("down", 2, 0, 0));
  inject_input(injector, mouse("down", 1, 0, 0));
  inject_input(injector, mouse("up", 4, 0, 0));  // 1 and 4 are both the middle button
  inject_input(injector, mouse("click", 0, 0, 0));
  const AbsolutePoint p{32776, 0};
  std::vector<NativeInput> expected = {
      PointerMove{p},
      ButtonEvent{MouseButton::Left, true, p},
      ButtonEvent{MouseButton::Left, false, p},
      ButtonEvent{MouseButton::Right, true, p},
      ButtonEvent{MouseButton::Middle, true, p},
      ButtonEvent{MouseButton::Middle, false, p},
  };
  EXPECT_EQ(events(desktop), expected);
  EXPECT_EQ(ownership.button_counts, (std::array<uint64_t, 3>{0, 1, 0}));
}

TEST(Injector, MonitorGoneDropsMovesButStillReleases) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto injector = open(desktop, ownership);
  inject_input(injector, mouse("down", 0, 0.5, 0.5));
  desktop.remove_monitors();
  desktop.clear();
  inject_input(injector, mouse("move", 0, 0.5, 0.5));
  inject_input(injector, mouse("down", 2, 0.5, 0.5));
  inject_input(injector, WheelInput{0, 100});
  inject_input(injector, mouse("up", 0, 0.5, 0.5));
  std::vector<NativeInput> expected = {ButtonEvent{MouseButton::Left, false, std::nullopt}};
  EXPECT_EQ(events(desktop), expected);
  EXPECT_FALSE(injector.held_buttons[0]);
  EXPECT_EQ(ownership.button_counts[0], 0u);
}

TEST(Injector, WheelCarriesRemaindersVerticalFirst) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto injector = open(desktop, ownership);
  inject_input(injector, WheelInput{0, 100});
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{WheelEvent{false, -120}}));
  EXPECT_EQ(injector.wheel_remainder_y, 0);

  desktop.clear();
  inject_input(injector, WheelInput{0, 0.5});
  EXPECT_TRUE(events(desktop).empty());
  EXPECT_NEAR(injector.wheel_remainder_y, -0.6, 1e-9);
  inject_input(injector, WheelInput{0, 0.5});
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{WheelEvent{false, -1}}));
  EXPECT_NEAR(injector.wheel_remainder_y, -0.2, 1e-9);

  desktop.clear();
  injector.wheel_remainder_y = 0;
  inject_input(injector, WheelInput{10, 10});
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{WheelEvent{false, -12}, WheelEvent{true, 12}}));

  // Amounts beyond 32 bits are clamped; an overflowing sum does not leave
  // a remainder that silences every later wheel.
  desktop.clear();
  inject_input(injector, WheelInput{0, -1e308});
  inject_input(injector, WheelInput{0, std::nan("")});
  inject_input(injector, WheelInput{0, 100});
  EXPECT_EQ(events(desktop),
            (std::vector<NativeInput>{WheelEvent{false, std::numeric_limits<int32_t>::max()}, WheelEvent{false, -120}}));
}

TEST(Injector, KeysWithoutVirtualKeyAreIgnored) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto injector = open(desktop, ownership);
  inject_input(injector, key("down", "F13"));
  inject_input(injector, key("down", "Numpad5"));
  inject_input(injector, key("press", "KeyA"));
  inject_input(injector, key("up", "KeyB"));  // never pressed
  EXPECT_TRUE(events(desktop).empty());
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_TRUE(ownership.key_counts.empty());

  inject_input(injector, key("down", "KeyA"));
  inject_input(injector, key("down", "KeyA"));  // auto-repeat is sent again
  inject_input(injector, key("up", "KeyA"));
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{KeyEvent{0x41, true}, KeyEvent{0x41, true}, KeyEvent{0x41, false}}));
  EXPECT_TRUE(ownership.key_counts.empty());
}

TEST(Injector, FailedDownIsNotHeldAndFailedUpStaysHeld) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto injector = open(desktop, ownership);
  desktop.accept = [](const NativeInput&) { return false; };
  inject_input(injector, key("down", "KeyQ"));
  inject_input(injector, mouse("down", 0, 0.5, 0.5));
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_FALSE(injector.held_buttons[0]);
  EXPECT_TRUE(ownership.key_counts.empty());
  EXPECT_EQ(ownership.button_counts[0], 0u);

  desktop.accept = nullptr;
  inject_input(injector, key("down", "KeyQ"));
  desktop.accept = [](const NativeInput&) { return false; };
  inject_input(injector, key("up", "KeyQ"));
  EXPECT_TRUE(injector.held_keys.contains("KeyQ"));
  EXPECT_EQ(ownership.key_counts.at("KeyQ"), 1u);

  // The end of the session tries again and lets go once the up is taken.
  desktop.accept = nullptr;
  desktop.clear();
  release_at_session_end(injector);
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{KeyEvent{0x51, false}}));
  EXPECT_TRUE(ownership.key_counts.empty());
}

class FakeClipboard : public ClipboardPaste {
 public:
  std::optional<std::string> fail_with;
  std::vector<std::string> written;
  Result<void> write_clipboard_verified(std::string_view text) override {
    if (fail_with) return Error(*fail_with);
    written.emplace_back(text);
    return {};
  }
};

// A browser on Windows sends AltGr as ControlLeft and at once AltRight with
// key "AltGraph": that ControlLeft is let go before AltRight goes down and
// its own up is dropped; any other key message between the two (a paste
// included), or an AltRight that is not AltGraph, keeps the Control.
TEST(Injector, ControlLeftJustBeforeAltGraphIsPartOfIt) {
  const KeyInput ctrl_down = key("down", "ControlLeft", "Control"), ctrl_up = key("up", "ControlLeft", "Control");
  const KeyInput altgr_down = key("down", "AltRight", "AltGraph"), altgr_up = key("up", "AltRight", "AltGraph");
  const KeyEvent native_ctrl_down{0xA2, true}, native_ctrl_up{0xA2, false};
  const KeyEvent native_alt_down{0xA5, true}, native_alt_up{0xA5, false};
  struct Case {
    const char* name;
    std::vector<InputCommand> messages;
    std::vector<NativeInput> expected;
  };
  const std::vector<Case> cases = {
      {"AltGr pair",
       {ctrl_down, altgr_down, ctrl_up, altgr_up},
       {native_ctrl_down, native_ctrl_up, native_alt_down, native_alt_up}},
      {"pointer moves do not part the pair",
       {ctrl_down, mouse("move", 0, 0, 0), altgr_down, altgr_up, ctrl_up},
       {native_ctrl_down, PointerMove{{0, 0}}, native_ctrl_up, native_alt_down, native_alt_up}},
      {"auto-repeat of AltGr",
       {ctrl_down, altgr_down, ctrl_down, altgr_down, ctrl_up, altgr_up},
       {native_ctrl_down, native_ctrl_up, native_alt_down, native_ctrl_down, native_ctrl_up, native_alt_down,
        native_alt_up}},
      {"a Control of its own afterwards",
       {ctrl_down, altgr_down, ctrl_up, altgr_up, ctrl_down, ctrl_up},
       {native_ctrl_down, native_ctrl_up, native_alt_down, native_alt_up, native_ctrl_down, native_ctrl_up}},
      {"another key between",
       {ctrl_down, key("down", "KeyA"), key("up", "KeyA"), altgr_down, altgr_up, ctrl_up},
       {native_ctrl_down, KeyEvent{0x41, true}, KeyEvent{0x41, false}, native_alt_down, native_alt_up,
        native_ctrl_up}},
      {"a paste between",
       {ctrl_down, PasteRequest{"x", false, true, false, false}, altgr_down, altgr_up, ctrl_up},
       {native_ctrl_down, KeyEvent{0x56, true, true}, KeyEvent{0x56, false, true}, native_alt_down, native_alt_up,
        native_ctrl_up}},
      {"right Alt that is no AltGr",
       {ctrl_down, key("down", "AltRight", "Alt"), key("up", "AltRight", "Alt"), ctrl_up},
       {native_ctrl_down, native_alt_down, native_alt_up, native_ctrl_up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    InputOwnership ownership;
    FakeClipboard clipboard;
    auto injector = open(desktop, ownership, 0, &clipboard);
    for (const auto& m : c.messages) {
      if (const auto* msg = std::get_if<InputMsg>(&m)) {
        inject_input(injector, *msg);
      } else {
        inject_paste(injector, std::get<PasteRequest>(m));
      }
    }
    EXPECT_EQ(events(desktop), c.expected);
    EXPECT_TRUE(injector.held_keys.empty());
    EXPECT_TRUE(ownership.key_counts.empty());
  }
}

// The AltGr's Control is let go through the ownership: another session that
// holds ControlLeft keeps it down, and its own up releases it.
TEST(Injector, AltGraphLetsGoOnlyTheSessionsOwnControl) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto a = open(desktop, ownership), b = open(desktop, ownership);
  inject_input(b, key("down", "ControlLeft"));
  inject_input(a, key("down", "ControlLeft", "Control"));
  inject_input(a, key("down", "AltRight", "AltGraph"));
  EXPECT_FALSE(a.held_keys.contains("ControlLeft"));
  EXPECT_EQ(ownership.key_counts.at("ControlLeft"), 1u);
  inject_input(a, key("up", "ControlLeft", "Control"));
  inject_input(a, key("up", "AltRight", "AltGraph"));
  inject_input(b, key("up", "ControlLeft"));
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{KeyEvent{0xA2, true}, KeyEvent{0xA5, true},
                                                       KeyEvent{0xA5, false}, KeyEvent{0xA2, false}}));
  EXPECT_TRUE(ownership.key_counts.empty());
}

// The V goes by symbol (whichever key types v on the host's layout); typed
// keys go by place.
TEST(Injector, PasteWritesTheClipboardThenTypesV) {
  FakeDesktop desktop;
  InputOwnership ownership;
  FakeClipboard clipboard;
  auto injector = open(desktop, ownership, 0, &clipboard);
  inject_paste(injector, PasteRequest{"hello", false, true, false, true});
  EXPECT_EQ(clipboard.written, std::vector<std::string>{"hello"});
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{KeyEvent{0x56, true, true}, KeyEvent{0x56, false, true}}));

  desktop.clear();
  inject_input(injector, KeyInput{"down", "KeyV", "", false, false, false, false});
  EXPECT_EQ(events(desktop), (std::vector<NativeInput>{KeyEvent{0x56, true, false}}));
  inject_input(injector, KeyInput{"up", "KeyV", "", false, false, false, false});

  desktop.clear();
  clipboard.fail_with = "clipboard is busy";
  test_support::LogCapture log;
  inject_paste(injector, PasteRequest{"again", false, true, false, false});
  EXPECT_TRUE(events(desktop).empty());
  EXPECT_TRUE(log.contains("atomic paste suppressed: clipboard is busy"));

  // Without a clipboard at all the paste is refused the same way.
  auto bare = open(desktop, ownership);
  inject_paste(bare, PasteRequest{"x", false, false, false, false});
  EXPECT_TRUE(events(desktop).empty());
  EXPECT_TRUE(log.contains("atomic paste suppressed: clipboard is not available"));

  EXPECT_EQ(paste_key_message("up", PasteRequest{"t", true, false, true, false}),
            (KeyInput{"up", "KeyV", "", true, false, true, false}));
}

TEST(Injector, OpenFailsWithoutMonitorOrDesktop) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto missing = open_input_target(5, desktop.env(ownership));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "selected Windows monitor is unavailable");
  desktop.desktop_present = false;
  auto no_desktop = open_input_target(0, desktop.env(ownership));
  ASSERT_FALSE(no_desktop);
  EXPECT_EQ(no_desktop.error().message(), "Windows virtual desktop is unavailable");

  // The thread logs it and ends; its queue goes with it.
  test_support::LogCapture log;
  auto [sender, receiver] = make_async_queue<ParsedInput>();
  run_input_injector(std::move(receiver), 5, desktop.env(ownership));
  EXPECT_TRUE(log.contains("injector init failed: selected Windows monitor is unavailable"));
  EXPECT_FALSE(sender.send(ParsedInput::input(InputMsg(WheelInput{0, 1}))));
}

// A session's injector on a thread of its own, fed through its queue.
class Session {
 public:
  Session(FakeDesktop& desktop, InputOwnership& ownership, ClipboardPaste* clipboard = nullptr) {
    auto [sender, receiver] = make_async_queue<ParsedInput>();
    sender_ = std::move(sender);
    thread_ = std::thread([receiver = std::move(receiver), env = desktop.env(ownership, clipboard)]() mutable {
      run_input_injector(std::move(receiver), 0, std::move(env));
    });
  }
  ~Session() { end(); }
  void send(InputMsg msg) { EXPECT_TRUE(sender_.send(ParsedInput::input(std::move(msg)))); }
  void paste(PasteRequest paste) { EXPECT_TRUE(sender_.send(ParsedInput::atomic_paste(std::move(paste)))); }
  // Closes the queue (as the channel's handler going does) and waits for
  // the injector to finish.
  void end() {
    sender_ = QueueSender<ParsedInput>();
    if (thread_.joinable()) thread_.join();
  }

 private:
  QueueSender<ParsedInput> sender_;
  std::thread thread_;
};

TEST(InjectorThread, ReleasesEverythingInOrderWhenTheQueueCloses) {
  FakeDesktop desktop;
  InputOwnership ownership;
  FakeClipboard clipboard;
  test_support::LogCapture log;
  {
    Session s(desktop, ownership, &clipboard);
    s.send(mouse("down", 2, 0.5, 0.5));
    s.send(mouse("down", 0, 0.5, 0.5));
    s.send(mouse("down", 1, 0.5, 0.5));
    for (const char* code : {"ShiftLeft", "KeyA", "ControlLeft", "Digit1"}) s.send(key("down", code));
    s.paste(PasteRequest{"p", false, false, false, false});
    desktop.clear();
  }
  std::vector<NativeInput> all = events(desktop);
  ASSERT_GE(all.size(), 7u);
  std::vector<NativeInput> tail(all.end() - 7, all.end());
  std::vector<NativeInput> expected = {
      ButtonEvent{MouseButton::Left, false, std::nullopt}, ButtonEvent{MouseButton::Right, false, std::nullopt},
      ButtonEvent{MouseButton::Middle, false, std::nullopt}, KeyEvent{0x31, false}, KeyEvent{0x41, false},
      KeyEvent{0xA2, false}, KeyEvent{0xA0, false},
  };
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(ownership.button_counts, (std::array<uint64_t, 3>{0, 0, 0}));
  EXPECT_TRUE(ownership.key_counts.empty());
  EXPECT_TRUE(log.contains("injector: session ended, released held input"));
  EXPECT_FALSE(log.contains("input teardown"));
}

TEST(InjectorThread, SessionHoldingNothingSendsNothingAtTheEnd) {
  FakeDesktop desktop;
  InputOwnership ownership;
  test_support::LogCapture log;
  { Session s(desktop, ownership); }
  EXPECT_TRUE(events(desktop).empty());
  EXPECT_TRUE(log.contains("injector: session ended, released held input"));
  EXPECT_FALSE(log.contains("input teardown"));
}

}  // namespace
}  // namespace kelvo::agent
