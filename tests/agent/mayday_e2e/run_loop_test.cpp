// The run loop's waiting in-process against the service double, on shortened
// clocks: a registration that never comes abandons the connection, the next
// one registers, and "mayday-revoked" ends MAYDAY through the teardown.

#include <gtest/gtest.h>

#include <mutex>

#include "agent/mayday/run_mayday.h"
#include "tests/support/runtime/test_runtime.h"
#include "tests/support/service_double/mayday_script.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

TEST(MaydayRunLoop, RegistrationTimeoutThenRegisteredThenRevoked) {
  agent::forget_invite();
  ServiceDouble service;
  const auto port = service.port();
  service.set_responder([port](std::size_t connection, const nlohmann::json& message) -> std::vector<Action> {
    if (message.value("t", "") != "register" || connection == 0) return {};  // the first one never registers
    return {Action::json(mayday::registered(port, {})), Action::wait(50ms), Action::json(mayday::revoked())};
  });

  std::mutex mu;
  std::vector<std::string> lines;
  agent::MaydayRunOptions options;
  options.times.registration_timeout = 300ms;
  options.times.initial_backoff = 50ms;
  options.watch_parent = false;
  options.read_stdin = false;
  options.lines = agent::MaydayLines(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      },
      [] { return true; });

  std::vector<std::string> args{"tq-agent", "mayday", "--access", "control", "--url", service.ws_url()};
  auto result = run(agent::run_mayday(args, options), 20s);
  ASSERT_TRUE(result) << result.error().message();

  std::vector<std::string> tags;
  for (const auto& line : lines) {
    if (line.starts_with("TQ_MAYDAY_")) tags.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"TQ_MAYDAY_ERROR", "TQ_MAYDAY_RECONNECTING", "TQ_MAYDAY_INVITE",
                                            "TQ_MAYDAY_REVOKED"}));
  EXPECT_NE(lines[0].find("registration-timeout"), std::string::npos) << lines[0];
  // The abandoned connection was closed by the agent before it came back.
  auto records = service.records();
  ASSERT_EQ(records.ws_opened, 2u);
  EXPECT_TRUE(service.wait_ended(1, 5s));
  agent::forget_invite();
}

}  // namespace
}  // namespace kelvo::test
