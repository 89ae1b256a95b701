// A session that needs local approval and gets no answer is refused after
// the real 45 s: the exact "bye", the line saying so, and no offer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/agent/program/session_e2e/agent_process.h"
#include "tests/support/process/child_process.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ApprovalTimeout, UnansweredRequestIsRefusedAfter45Seconds) {
  ServiceDouble service;
  std::string appdata = make_agent_appdata(enrolled_agent_config(service.ws_url()));
  service.set_responder([](std::size_t, const nlohmann::json& message) -> std::vector<Action> {
    if (message.value("t", "") != "register") return {};
    return {Action::json({{"t", "incoming"},
                          {"session", "s-quiet"},
                          {"mode", "full"},
                          {"capabilities", {"view", "unattended"}},
                          {"iceServers", nlohmann::json::array()}})};
  });
  {
    AgentProcess agent({agent_binary(), "run"}, {{"APPDATA", appdata},
                                                 {"TQ_NO_PORTMAP", "1"},
                                                 {"TQ_REQUIRE_APPROVAL", "1"},
                                                 {"TQ_PARENT_PID", std::nullopt},
                                                 {"DISPLAY", std::nullopt}});
    ASSERT_TRUE(agent.wait_exact("TQ_APPROVAL_REQUEST s-quiet", 15s)) << agent.output();
    const auto asked = std::chrono::steady_clock::now();
    const std::string bye = R"({"session":"s-quiet","t":"bye"})";
    auto bye_sent = [&bye](const Records& r) {
      for (const auto& f : r.agent_texts(0))
        if (f.payload == bye) return true;
      return false;
    };
    EXPECT_FALSE(service.wait(bye_sent, 43s)) << "refused before its deadline";
    EXPECT_TRUE(service.wait(bye_sent, 6s)) << agent.output();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 44s);
    EXPECT_TRUE(agent.wait_contains("session s-quiet: connection not approved", 2s)) << agent.output();
    for (const auto& f : service.records().agent_texts(0)) {
      EXPECT_EQ(f.payload.find("\"offer\""), std::string::npos) << f.payload;
    }
  }
  fs::remove_all(appdata);
}

}  // namespace
}  // namespace kelvo::test
