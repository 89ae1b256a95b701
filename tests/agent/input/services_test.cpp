// The input services a peer session is given: parsed messages come back as
// the session's queue items, and a spawned injector serves its queue on a
// thread of its own until the queue's sending end goes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/input/injector_services.h"
#include "agent/webrtc_peer/input_channel.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/input/fake_desktop.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;
using platform::NativeInput;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(InjectorServices, ParsedMessagesCarryTheirCommand) {
  test::FakeDesktop desktop;
  InputOwnership ownership;
  InjectorServices services(std::make_shared<const InjectorEnv>(desktop.env(ownership)));

  auto key = services.parse_input_message(bytes_of(R"(["key","down","KeyA"])"), true, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind(), ParsedInput::Kind::Input);
  ASSERT_TRUE(key->get<InputMsg>());
  EXPECT_EQ(std::get<KeyInput>(*key->get<InputMsg>()).code, "KeyA");

  const std::string paste =
      R"({"type":"paste","text":"t","action":"down","code":"KeyV","key":"","meta":false,"ctrl":true,"alt":false,"shift":false})";
  auto pasted = services.parse_input_message(bytes_of(paste), true, true);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->kind(), ParsedInput::Kind::AtomicPaste);
  ASSERT_TRUE(pasted->get<PasteRequest>());
  EXPECT_EQ(pasted->get<PasteRequest>()->text, "t");
  EXPECT_FALSE(services.parse_input_message(bytes_of(paste), true, false));
}

TEST(InjectorServices, SpawnedInjectorReleasesWhenTheSenderGoes) {
  test::FakeDesktop desktop;
  InputOwnership ownership;
  InjectorServices services(std::make_shared<const InjectorEnv>(desktop.env(ownership)));
  test_support::LogCapture log;
  auto wait_for = [&](size_t n) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (desktop.sent().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::vector<NativeInput> out;
    for (const auto& s : desktop.sent()) out.push_back(s.event);
    return out;
  };
  {
    QueueSender<ParsedInput> sender = start_input_injector(services, 0);
    auto parsed = services.parse_input_message(bytes_of(R"({"type":"key","action":"down","code":"ShiftRight"})"), true,
                                               false);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(sender.send(std::move(*parsed)));
    EXPECT_EQ(wait_for(1), (std::vector<NativeInput>{KeyEvent{0xA1, true}}));
  }
  EXPECT_EQ(wait_for(2), (std::vector<NativeInput>{KeyEvent{0xA1, true}, KeyEvent{0xA1, false}}));
  // The thread is done with the ownership record (which this test owns)
  // once it has logged its end.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!log.contains("injector: session ended, released held input") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(log.contains("injector: session ended, released held input"));
  std::lock_guard lock(ownership.mu);
  EXPECT_TRUE(ownership.key_counts.empty());
}

}  // namespace
}  // namespace kelvo::agent
