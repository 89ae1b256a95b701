// The real `tq-agent run` against the service double, with headless
// Chromium answering in a page (the engine tests' peer.mjs), relayed as the
// service would: "incoming" → offer → answer → connected → the channels of
// the granted capabilities with their options; "peer-gone" ends it and the
// agent stays online.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/agent/program/session_e2e/chromium_viewer.h"
#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/support/process/line_child.h"

namespace kelvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class SessionChromium : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_EQ(access(KELVO_SOURCE_DIR "/tests/rtc/chromium/node_modules/playwright-core", F_OK), 0)
        << "run the rtc_chromium set-up step first";
  }
  std::shared_ptr<ChromiumViewer> connect_viewer(const std::string& session, const json& offer) {
    auto viewer = std::make_shared<ChromiumViewer>(
        [this, session](json data) { signal_agent(session, std::move(data)); }, KELVO_SOURCE_DIR "/tests/rtc/chromium",
        "peer.mjs");
    EXPECT_TRUE(viewer->ready(60s));
    viewer->offer(offer.at("sdp"));
    attach(session, [viewer](const json& candidate) { viewer->add_remote_candidate(candidate); });
    return viewer;
  }
};

bool has_value(const json& m, const char* key, const std::string& value) {
  return m.contains(key) && m[key].is_string() && m[key] == value;
}

TEST_F(SessionChromium, OfferAnswerConnectedChannelsThenPeerGone) {
  start_agent();
  incoming("s1", {"view", "control", "audio", "files", "unattended"});
  auto offer = wait_offer("s1", 20s);
  ASSERT_TRUE(offer) << agent_->output();

  auto viewer = connect_viewer("s1", *offer);
  ASSERT_TRUE(viewer->wait_for("state", 60s, [](const json& m) { return has_value(m, "value", "connected"); }))
      << agent_->output();
  EXPECT_TRUE(agent_->wait_contains("session s1: peer connection state -> connected", 10s));

  // The page sees every granted channel, in order, with its options.
  ASSERT_TRUE(viewer->wait_for("channel", 30s, [](const json& m) { return has_value(m, "label", "files"); }));
  std::vector<std::string> labels;
  for (const auto& c : viewer->all("channel")) {
    const std::string label = c.value("label", "");
    labels.push_back(label);
    EXPECT_EQ(c["negotiated"], false) << label;
    EXPECT_EQ(c["protocol"], "") << label;
    EXPECT_TRUE(c["maxRetransmits"].is_null()) << label;
    if (label == "video") {
      EXPECT_EQ(c["ordered"], false);
      EXPECT_EQ(c["maxPacketLifeTime"], 200);
    } else {
      EXPECT_EQ(c["ordered"], true) << label;
      EXPECT_TRUE(c["maxPacketLifeTime"].is_null()) << label;
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"video", "input", "audio", "control", "files"}));
  // Debian's Chromium refuses the High-profile track: data-channel video.
  EXPECT_TRUE(agent_->wait_contains("selecting SCTP video", 5s));

  // "peer-gone": the agent closes the connection and stays online.
  service_.send(0, {{"t", "peer-gone"}, {"session", "s1"}});
  EXPECT_TRUE(agent_->wait_contains("peer gone: s1", 10s));
  EXPECT_TRUE(viewer->wait_for("channel-closed", 30s, [](const json& m) { return has_value(m, "label", "control"); }))
      << agent_->output();
  detach("s1");
  EXPECT_EQ(service_.records().ws_ended, 0u);
  EXPECT_TRUE(agent_->running());

  incoming("s2", {"view", "unattended"});
  EXPECT_TRUE(wait_offer("s2", 20s)) << agent_->output();
}

}  // namespace
}  // namespace kelvo::test
