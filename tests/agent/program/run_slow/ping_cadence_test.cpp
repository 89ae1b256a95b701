// Real time constants: the agent's keep-alive pings on an idle signaling
// connection, 15 s apart, the first 15 s after the connection opened.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "tests/support/process/child_process.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AgentRunSlow, PingsEveryFifteenSeconds) {
  ServiceDouble service;
  std::string appdata = make_agent_appdata(R"({"signaling_url":")" + service.ws_url() + R"(","device_id":"d","key":"k"})");

  pid_t parent = fork();
  if (parent == 0) {
    execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    _exit(127);
  }
  ChildOptions options;
  options.env["APPDATA"] = appdata;
  options.env["TQ_PARENT_PID"] = std::to_string(parent);
  options.env["TQ_NO_PORTMAP"] = "1";
  options.env["DISPLAY"] = std::nullopt;
  options.timeout = 60s;
  auto agent = std::async(std::launch::async, [options] { return run_child({agent_binary(), "run"}, options); });

  bool connected = service.wait_connection(0, 10s);
  bool two_pings = connected && service.wait(
      [](const Records& r) { return r.agent_frames(0, Frame::Kind::Ping).size() >= 2; }, 40s);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  auto result = agent.get();
  fs::remove_all(appdata);

  ASSERT_TRUE(connected);
  ASSERT_TRUE(two_pings);
  Records records = service.records();
  ASSERT_FALSE(records.upgrades.empty());
  auto opened = records.upgrades.front().at;
  auto pings = records.agent_frames(0, Frame::Kind::Ping);
  auto first = std::chrono::duration_cast<std::chrono::milliseconds>(pings[0].at - opened);
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pings[1].at - pings[0].at);
  EXPECT_NEAR(first.count(), 15000, 1000);
  EXPECT_NEAR(gap.count(), 15000, 500);
  EXPECT_TRUE(pings[0].payload.empty());
  EXPECT_TRUE(result.exited());
}

}  // namespace
}  // namespace kelvo::test
