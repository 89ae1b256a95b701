// The real `tq-agent run` against the service double: it goes online,
// registers, reacts to the service, and goes offline when its parent app
// ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "tests/support/process/child_process.h"
#include "tests/support/process/fake_parent.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // An older file with a plain key still loads.
    appdata_ = make_agent_appdata(enrolled_agent_config(service_.ws_url()));
  }
  void TearDown() override { fs::remove_all(appdata_); }

  std::future<ChildResult> start_agent(pid_t parent, std::optional<std::string> display = std::nullopt) {
    ChildOptions options;
    options.env["APPDATA"] = appdata_;
    options.env["TQ_PARENT_PID"] = std::to_string(parent);
    options.env["TQ_NO_PORTMAP"] = "1";
    options.env["DISPLAY"] = display;
    options.timeout = 30s;
    return std::async(std::launch::async,
                      [options] { return run_child({agent_binary(), "run"}, options); });
  }

  ServiceDouble service_;
  std::string appdata_;
};

TEST_F(AgentRun, RegistersThenGoesOfflineWhenTheParentEnds) {
  FakeParent parent;
  auto agent = start_agent(parent.pid());
  auto reg = service_.wait_message(0, 0, 10s);
  ASSERT_TRUE(reg) << "no register message";
  EXPECT_EQ((*reg)["t"], "register");
  EXPECT_EQ((*reg)["deviceId"], "dev-1");
  EXPECT_EQ((*reg)["key"], "k-secret");
  EXPECT_EQ((*reg)["name"], "Test PC");

  auto parent_gone = std::chrono::steady_clock::now();
  parent.end();
  ASSERT_EQ(agent.wait_for(10s), std::future_status::ready);
  auto r = agent.get();
  EXPECT_LT(std::chrono::steady_clock::now() - parent_gone, 6s);
  ASSERT_TRUE(r.exited()) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("agent online: Test PC (dev-1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("agent going offline — handing the device off"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("k-secret"), std::string::npos) << "the device key never reaches a log line";
  EXPECT_NE(r.out.find("no X display reachable ($DISPLAY unset): viewers will see a test picture"), std::string::npos)
      << r.out;
}

TEST_F(AgentRun, SaysWhenTheDisplayCannotBeOpened) {
  FakeParent parent;
  auto agent = start_agent(parent.pid(), ":97");
  ASSERT_TRUE(service_.wait_message(0, 0, 10s)) << "no register message";
  parent.end();
  auto r = agent.get();
  EXPECT_NE(r.out.find("no X display reachable ($DISPLAY=:97 cannot be opened): viewers will see a test picture"),
            std::string::npos)
      << r.out;
}

TEST_F(AgentRun, BadDeviceKeyAsksTheAppToEnrollAgain) {
  service_.set_responder([](std::size_t, const nlohmann::json& message) -> std::vector<Action> {
    if (message.value("t", "") == "register")
      return {Action::json({{"t", "error"}, {"message", "bad device key"}})};
    return {};
  });
  FakeParent parent;
  auto agent = start_agent(parent.pid());
  ASSERT_TRUE(service_.wait_message(0, 0, 10s));
  std::this_thread::sleep_for(500ms);
  parent.end();
  auto r = agent.get();
  ASSERT_TRUE(r.exited());
  bool found = false;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    if (r.out.compare(start, end - start, "TQ_ENROLL_REQUIRED") == 0) found = true;
    start = end + 1;
  }
  EXPECT_TRUE(found) << r.out;
}

}  // namespace
}  // namespace kelvo::test
