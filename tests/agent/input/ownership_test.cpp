// Held-input ownership across sessions: the decision and commit rules, and
// what a session's end releases, keeps or abandons.
#include <gtest/gtest.h>

#include "agent/input/input_injector.h"
#include "agent/input/input_ownership.h"
#include "agent/input/input_release.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/input/fake_desktop.h"

namespace kelvo::agent {
namespace {

using platform::ButtonEvent;
using platform::KeyEvent;
using platform::MouseButton;
using platform::NativeInput;
using test::FakeDesktop;
using D = OwnershipDecision;

std::vector<NativeInput> sent_events(FakeDesktop& desktop) {
  std::vector<NativeInput> out;
  for (const auto& s : desktop.sent()) out.push_back(s.event);
  return out;
}

InputInjector open_target(FakeDesktop& desktop, InputOwnership& ownership) {
  auto opened = open_input_target(0, desktop.env(ownership));
  EXPECT_TRUE(opened);
  return std::move(*opened);
}

KeyInput key_input(const char* action, const char* code) { return {action, code, "", false, false, false, false}; }
MouseInput left(const char* action) { return {action, 0, 0.5, 0.5}; }

TEST(Ownership, DecisionTable) {
  struct Case {
    bool down, held;
    uint64_t count;
    D expected;
  };
  const std::vector<Case> cases = {
      {true, true, 1, D::Native},     {true, true, 5, D::Native},      {true, false, 0, D::Native},
      {true, false, 1, D::CountOnly}, {true, false, 3, D::CountOnly},  {false, false, 0, D::Ignore},
      {false, false, 2, D::Ignore},   {false, true, 0, D::Native},     {false, true, 1, D::Native},
      {false, true, 2, D::CountOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "down=" << c.down << " held=" << c.held << " count=" << c.count);
    EXPECT_EQ(decide_button_ownership(c.count, c.held, c.down), c.expected);
    KeyCounts counts;
    if (c.count > 0) counts["KeyA"] = c.count;
    HeldKeys held;
    if (c.held) held.insert("KeyA");
    EXPECT_EQ(decide_key_ownership(counts, held, "KeyA", c.down), c.expected);
  }
}

TEST(Ownership, CommitRecordsOnlyWhatWasTaken) {
  KeyCounts counts;
  HeldKeys held;
  commit_key_ownership(counts, held, "KeyA", true, D::Native, /*native_ok=*/false);
  EXPECT_TRUE(counts.empty());
  commit_key_ownership(counts, held, "KeyA", true, D::Ignore, true);
  EXPECT_TRUE(counts.empty());
  commit_key_ownership(counts, held, "KeyA", true, D::Native, true);
  EXPECT_EQ(counts.at("KeyA"), 1u);
  commit_key_ownership(counts, held, "KeyA", true, D::Native, true);  // repeat: nothing more
  EXPECT_EQ(counts.at("KeyA"), 1u);
  commit_key_ownership(counts, held, "KeyA", false, D::Native, false);
  EXPECT_TRUE(held.contains("KeyA"));
  commit_key_ownership(counts, held, "KeyA", false, D::Native, true);
  EXPECT_TRUE(counts.empty());
  EXPECT_TRUE(held.empty());

  uint64_t count = 0;
  bool button = false;
  commit_button_ownership(count, button, true, D::CountOnly, false);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(button);
  count = 0;  // a count already at 0 never goes below
  commit_button_ownership(count, button, false, D::Native, true);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(button);
}

TEST(Ownership, ReleaseOrderPutsModifiersLast) {
  HeldKeys held = {"ShiftLeft", "KeyA", "ControlLeft", "Digit1"};
  EXPECT_EQ(held_keys_in_release_order(held), (std::vector<std::string>{"Digit1", "KeyA", "ControlLeft", "ShiftLeft"}));
  for (const char* m : {"AltLeft", "AltRight", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "ControlLeft",
                        "ControlRight"}) {
    EXPECT_TRUE(is_modifier_code(m)) << m;
  }
  EXPECT_FALSE(is_modifier_code("CapsLock"));
  EXPECT_FALSE(is_modifier_code("Shift"));
}

TEST(Ownership, TwoSessionsShareOneNativePress) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto a = open_target(desktop, ownership);
  auto b = open_target(desktop, ownership);
  inject_input(a, key_input("down", "ControlLeft"));
  inject_input(b, key_input("down", "ControlLeft"));
  inject_input(a, key_input("down", "ControlLeft"));
  EXPECT_EQ(ownership.key_counts.at("ControlLeft"), 2u);
  inject_input(a, key_input("up", "ControlLeft"));
  EXPECT_EQ(ownership.key_counts.at("ControlLeft"), 1u);
  inject_input(a, key_input("up", "ControlLeft"));  // no longer holds it: ignored
  inject_input(b, key_input("up", "ControlLeft"));
  EXPECT_TRUE(ownership.key_counts.empty());
  EXPECT_EQ(sent_events(desktop),
            (std::vector<NativeInput>{KeyEvent{0xA2, true}, KeyEvent{0xA2, true}, KeyEvent{0xA2, false}}));
}

TEST(Ownership, EndingSessionLeavesAnotherHoldersButton) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto a = open_target(desktop, ownership);
  auto b = open_target(desktop, ownership);
  inject_input(a, left("down"));
  inject_input(b, left("down"));
  EXPECT_EQ(ownership.button_counts[0], 2u);
  desktop.clear();
  release_at_session_end(a);
  EXPECT_TRUE(sent_events(desktop).empty());
  EXPECT_EQ(ownership.button_counts[0], 1u);
  inject_input(b, left("up"));
  EXPECT_EQ(sent_events(desktop).size(), 1u);
  EXPECT_EQ(ownership.button_counts[0], 0u);
}

TEST(Ownership, TwiceFailedReleaseIsAbandonedWithOneErrorLine) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto a = open_target(desktop, ownership);
  inject_input(a, key_input("down", "ShiftLeft"));
  inject_input(a, key_input("down", "KeyA"));
  // Shift's up is refused from now on; everything else goes through.
  desktop.accept = [](const NativeInput& e) {
    auto* k = std::get_if<KeyEvent>(&e);
    return !(k && k->vk == 0xA0 && !k->down);
  };
  desktop.clear();
  test_support::LogCapture log;
  release_at_session_end(a);
  EXPECT_EQ(sent_events(desktop),
            (std::vector<NativeInput>{KeyEvent{0x41, false}, KeyEvent{0xA0, false}, KeyEvent{0xA0, false}}));
  EXPECT_TRUE(log.contains("input teardown: 1 native release(s) failed twice; aggregate ownership abandoned so a "
                           "future session can recover"));
  EXPECT_TRUE(a.held_keys.empty());
  EXPECT_TRUE(ownership.key_counts.empty());

  // A later session presses and releases it natively again.
  desktop.accept = nullptr;
  desktop.clear();
  auto b = open_target(desktop, ownership);
  inject_input(b, key_input("down", "ShiftLeft"));
  inject_input(b, key_input("up", "ShiftLeft"));
  EXPECT_EQ(sent_events(desktop), (std::vector<NativeInput>{KeyEvent{0xA0, true}, KeyEvent{0xA0, false}}));
}

TEST(Ownership, TwiceFailedButtonAndKeyCountTwo) {
  FakeDesktop desktop;
  InputOwnership ownership;
  auto a = open_target(desktop, ownership);
  inject_input(a, left("down"));
  inject_input(a, key_input("down", "KeyZ"));
  desktop.accept = [](const NativeInput&) { return false; };
  test_support::LogCapture log;
  release_at_session_end(a);
  EXPECT_EQ(sent_events(desktop).size(), 2u + 4u);  // the two downs, then two attempts of two ups
  EXPECT_TRUE(log.contains("input teardown: 2 native release(s) failed twice"));
  EXPECT_EQ(ownership.button_counts[0], 0u);
  EXPECT_TRUE(ownership.key_counts.empty());
}

}  // namespace
}  // namespace kelvo::agent
