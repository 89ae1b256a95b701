// The real `tq-agent mayday` with headless Chromium as the helper's viewer:
// the invitation, both approval stages written on the agent's standard
// input, the approved session through to its channels, its end, and the
// revoke.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/agent/program/session_e2e/chromium_viewer.h"
#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/support/service_double/mayday_script.h"

namespace kelvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kRequest = "3f2b8c1e-9a4d-4b7e-8c2f-1a2b3c4d5e6f";
const std::string kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kNonce = mayday::token('n');

class MaydayChromium : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_EQ(access(KELVO_SOURCE_DIR "/tests/rtc/chromium/node_modules/playwright-core", F_OK), 0)
        << "run the rtc_chromium set-up step first";
  }

  void start_mayday(const std::string& level, json scopes) {
    mayday::Invite invite;
    invite.scopes = scopes;
    answer_agent = [service = mayday::support_service(service_.port(), invite)](const json& message) {
      return service(0, message);
    };
    start_agent({{"TQ_UI_BRIDGE", "1"}}, {"mayday", "--url", service_.ws_url(), "--access", level});
    ASSERT_TRUE(agent_->wait_contains("TQ_MAYDAY_INVITE {", 10s)) << agent_->output();
  }

  void decide(const std::string& stage) {
    json d = {{"requestId", kRequest}, {"approvalNonce", kNonce}, {"stage", stage}, {"allow", true}};
    agent_->write_line("TQ_MAYDAY_DECISION " + d.dump());
  }

  bool decision_sent() {
    return service_.wait(
        [](const Records& r) {
          for (const auto& f : r.agent_texts(0))
            if (f.payload.find("\"t\":\"mayday-approval-decision\"") != std::string::npos) return true;
          return false;
        },
        10s);
  }

  std::vector<std::string> labels_after_connect(const json& scopes) {
    service_.send(0, mayday::incoming(kSession, kRequest, kNonce, scopes));
    auto offer = wait_offer(kSession, 20s);
    EXPECT_TRUE(offer) << agent_->output();
    if (!offer) return {};
    viewer_ = std::make_shared<ChromiumViewer>([this](json data) { signal_agent(kSession, std::move(data)); },
                                               KELVO_SOURCE_DIR "/tests/rtc/chromium", "peer.mjs");
    EXPECT_TRUE(viewer_->ready(60s));
    viewer_->offer(offer->at("sdp"));
    attach(kSession, [viewer = viewer_](const json& candidate) { viewer->add_remote_candidate(candidate); });
    auto connected = viewer_->wait_for("state", 60s, [](const json& m) { return m.value("value", "") == "connected"; });
    EXPECT_TRUE(connected) << agent_->output();
    EXPECT_TRUE(viewer_->wait_for("channel", 30s, [](const json& m) { return m.value("label", "") == "control"; }));
    std::vector<std::string> labels;
    for (const auto& c : viewer_->all("channel")) labels.push_back(c.value("label", ""));
    return labels;
  }

  void end_and_revoke() {
    service_.send(0, {{"t", "peer-gone"}, {"session", kSession}});
    EXPECT_TRUE(agent_->wait_exact(
        R"(TQ_MAYDAY_ENDED {"reason":"The helper disconnected.","session":")" + kSession + "\"}", 10s))
        << agent_->output();
    detach(kSession);
    agent_->write_line("TQ_MAYDAY_REVOKE");
    EXPECT_TRUE(agent_->wait_exact("TQ_MAYDAY_REVOKED", 20s)) << agent_->output();
    EXPECT_TRUE(eventually_ended());
  }

  bool eventually_ended() {
    for (int i = 0; i < 500 && agent_->running(); ++i) usleep(10'000);
    return !agent_->running();
  }

  std::shared_ptr<ChromiumViewer> viewer_;
};

TEST_F(MaydayChromium, ControlAfterBothStagesGetsInputAndControl) {
  start_mayday("control", {"view", "control"});
  service_.send(0, mayday::approval_request(kRequest, kNonce, {"view", "control"}, mayday::unix_ms_in(10min)));
  ASSERT_TRUE(agent_->wait_contains(R"(TQ_MAYDAY_APPROVAL {)", 10s)) << agent_->output();
  decide("view");
  ASSERT_TRUE(agent_->wait_contains(R"("stage":"control"})", 10s)) << agent_->output();
  decide("control");
  ASSERT_TRUE(decision_sent());

  auto labels = labels_after_connect({"view", "control"});
  EXPECT_EQ(labels, (std::vector<std::string>{"video", "input", "control"}));
  EXPECT_TRUE(agent_->wait_exact(R"(TQ_MAYDAY_ACTIVE {"requestId":")" + kRequest +
                                     R"(","scopes":["view","control"],"session":")" + kSession + "\"}",
                                 10s))
      << agent_->output();
  end_and_revoke();
}

TEST_F(MaydayChromium, ViewAccessHasNoInputChannel) {
  start_mayday("view", {"view"});
  service_.send(0, mayday::approval_request(kRequest, kNonce, {"view"}, mayday::unix_ms_in(10min)));
  ASSERT_TRUE(agent_->wait_contains(R"(TQ_MAYDAY_APPROVAL {)", 10s)) << agent_->output();
  decide("view");
  ASSERT_TRUE(decision_sent());
  EXPECT_EQ(agent_->count_contains(R"("stage":"control")"), 0u);

  auto labels = labels_after_connect({"view"});
  EXPECT_EQ(labels, (std::vector<std::string>{"video", "control"}));
  end_and_revoke();
}

}  // namespace
}  // namespace kelvo::test
