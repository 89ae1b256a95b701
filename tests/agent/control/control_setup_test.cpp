#include <gtest/gtest.h>

#include "agent/input/control_channel.h"
#include "tests/agent/control/control_harness.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A desktop without a clipboard: every read fails.
class NoClipboard final : public platform::Clipboard {
 public:
  Result<std::string> read_text() override { return make_error("no clipboard"); }
  Result<platform::ClipboardImage> read_image() override { return make_error("no clipboard"); }
  Result<void> write_text(std::string_view) override { return make_error("no clipboard"); }
};

TEST(ControlSetup, WiresTheHandlerTheHelloAndTheSessionTasks) {
  for (const bool clipboard : {false, true}) {
    NoClipboard desktop;
    ClipboardTimings fast;
    fast.poll_interval = 10ms;
    ClipboardHub hub(desktop, fast);
    auto recorded = std::make_shared<test::Recorded>();
    recorded->displays = test::fake_displays(1);
    ControlTimings times;
    times.capstate_interval = 20ms;
    times.capstate_not_open = 5ms;
    times.health_interval = 10ms;
    ControlHost host = *test::recording_host(recorded, times);
    host.clipboard_hub = [&hub]() -> ClipboardHub& { return hub; };

    test::FakeChannel channel("control", /*open=*/false);
    CapabilitySet caps;
    caps.view = true;
    caps.clipboard = clipboard;
    ControlChannelStart start;
    start.channel = channel.get();
    start.short_id = "sess0003";
    start.session_id = "sess0003-full";
    start.monitor = 0;
    start.capabilities = caps;
    start.counters = std::make_shared<SessionDeliveryCounters>();
    start.executor = test::process_runtime().get_executor();
    setup_control_channel(start, std::make_shared<const ControlHost>(host));

    // The clipboard tasks and the monitor exist only with the capability.
    EXPECT_EQ(hub.monitor_running(), clipboard);

    // Nothing goes out before the channel opens.
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(channel.take().empty());

    channel.get()->deliver_message(rtc::Message{{'{', '}'}, true});
    const std::string chat = R"({"t":"chat","text":"hi"})";
    channel.get()->deliver_message(rtc::Message{std::vector<uint8_t>(chat.begin(), chat.end()), true});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(recorded->mu);
      return !recorded->bridge.empty();
    }));
    EXPECT_EQ(recorded->bridge[0], R"(TQ_CHAT_MSG {"text":"hi"})");

    channel.set_state(rtc::ChannelState::Open);
    channel.get()->deliver_open();
    std::vector<std::string> types;
    ASSERT_TRUE(eventually([&] {
      for (const auto& text : channel.texts()) types.push_back(nlohmann::json::parse(text).value("t", ""));
      auto has = [&](const char* t) { return std::find(types.begin(), types.end(), t) != types.end(); };
      return has("hello") && has("capstate") && has("health");
    })) << ::testing::PrintToString(types);
    EXPECT_EQ(std::count(types.begin(), types.end(), "hello"), 1);

    // Every task ends with the channel: the clipboard monitor retires.
    channel.set_state(rtc::ChannelState::Closed);
    if (clipboard) {
      EXPECT_TRUE(eventually([&] { return !hub.monitor_running(); }, 5s));
    }
  }
}

}  // namespace
}  // namespace kelvo::agent
