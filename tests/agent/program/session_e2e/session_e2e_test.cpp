// The real `tq-agent run` against the service double, with a viewer that
// answers: our engine in answer mode inside the test, relayed through the
// double as the service would (e2e_support.h).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtc/peer_connection.h"
#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/agent/program/session_e2e/engine_viewer.h"

namespace kelvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using SessionEndToEnd = EngineViewerFixture;

// Each wait's ceiling only ends a hung test: under a loaded machine or a
// sanitizer every step takes many times what it takes alone.
constexpr std::chrono::milliseconds kCeiling = std::chrono::seconds(90);

TEST_F(SessionEndToEnd, OfferAnswerConnectedChannelsThenPeerGone) {
  start_agent();
  incoming("s1", {"view", "control", "audio", "files", "unattended"});
  auto offer = wait_offer("s1", kCeiling);
  ASSERT_TRUE(offer) << agent_->output();
  EXPECT_EQ(offer->size(), 2u) << offer->dump();  // "kind" and "sdp" only

  auto viewer = connect_viewer("s1", *offer);
  ASSERT_TRUE(viewer->wait_state(rtc::PeerState::Connected, kCeiling)) << agent_->output();
  EXPECT_TRUE(agent_->wait_contains("session s1: peer connection state -> connected", kCeiling)) << agent_->output();

  // Every channel the capabilities grant, in order, with its options.
  ASSERT_TRUE(viewer->wait_channels(5, kCeiling)) << agent_->output();
  auto channels = viewer->channels();
  std::vector<std::string> labels;
  for (const auto& c : channels) labels.push_back(c->label());
  EXPECT_EQ(labels, (std::vector<std::string>{"video", "input", "audio", "control", "files"}));
  for (const auto& c : channels) {
    EXPECT_EQ(c->state(), rtc::ChannelState::Open) << c->label();
    const auto& init = c->init();
    if (c->label() == "video") {
      EXPECT_FALSE(init.ordered);
      EXPECT_EQ(init.max_packet_life_time, std::optional<uint16_t>(200));
      EXPECT_FALSE(init.max_retransmits);
    } else {
      EXPECT_TRUE(init.ordered) << c->label();
      EXPECT_FALSE(init.max_packet_life_time) << c->label();
      EXPECT_FALSE(init.max_retransmits) << c->label();
    }
  }

  // "peer-gone" closes the session's connection; the agent stays online.
  service_.send(0, {{"t", "peer-gone"}, {"session", "s1"}});
  EXPECT_TRUE(agent_->wait_contains("peer gone: s1", kCeiling)) << agent_->output();
  EXPECT_TRUE(viewer->wait_state(rtc::PeerState::Closed, kCeiling)) << agent_->output();
  forget_viewer("s1");
  EXPECT_EQ(service_.records().ws_ended, 0u);
  EXPECT_TRUE(agent_->running());

  // ...and serves the next session on the same connection.
  incoming("s2", {"view", "unattended"});
  auto second = wait_offer("s2", kCeiling);
  ASSERT_TRUE(second) << agent_->output();
  auto next = connect_viewer("s2", *second);
  EXPECT_TRUE(next->wait_state(rtc::PeerState::Connected, kCeiling)) << agent_->output();
  ASSERT_TRUE(next->wait_channels(2, kCeiling));
  std::vector<std::string> second_labels;
  for (const auto& c : next->channels()) second_labels.push_back(c->label());
  EXPECT_EQ(second_labels, (std::vector<std::string>{"video", "control"}));
  forget_viewer("s2");
  EXPECT_TRUE(service_.records().wire_violations.empty());
}

TEST_F(SessionEndToEnd, ApprovalOverTheUiBridge) {
  start_agent({{"TQ_REQUIRE_APPROVAL", "1"}});
  ASSERT_TRUE(agent_->wait_contains("connection approval forced on by TQ_REQUIRE_APPROVAL", 10s));

  // Approved: the offer goes out only after the answer on standard input.
  incoming("s1", {"view", "unattended"});
  ASSERT_TRUE(agent_->wait_exact("TQ_APPROVAL_REQUEST s1", 10s)) << agent_->output();
  EXPECT_FALSE(wait_offer("s1", 500ms));
  ASSERT_TRUE(agent_->write_line("TQ_APPROVE s1"));
  auto offer = wait_offer("s1", 20s);
  ASSERT_TRUE(offer) << agent_->output();
  EXPECT_EQ(offer->at("kind"), "offer");

  // Denied: the exact "bye" and the line saying so; no offer.
  incoming("s2", {"view", "unattended"});
  ASSERT_TRUE(agent_->wait_exact("TQ_APPROVAL_REQUEST s2", 10s)) << agent_->output();
  ASSERT_TRUE(agent_->write_line("TQ_DENY s2"));
  EXPECT_TRUE(bye_sent("s2", 10s)) << agent_->output();
  EXPECT_TRUE(agent_->wait_contains("session s2: connection not approved", 5s)) << agent_->output();
  EXPECT_FALSE(wait_offer("s2", 200ms));

  // A decision for a session nobody waits for changes nothing.
  ASSERT_TRUE(agent_->write_line("TQ_APPROVE s2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(wait_offer("s2", 100ms));
  EXPECT_TRUE(agent_->running());
}

// With TQ_ICE_MUX=1 the first session's ICE runs on the configured port.
TEST_F(SessionEndToEnd, IceMuxGathersOnTheConfiguredPort) {
  const std::string port = "47810";
  start_agent({{"TQ_ICE_MUX", "1"}, {"TQ_ICE_PORT", port}});
  incoming("s1", {"view", "unattended"});
  auto offer = wait_offer("s1", 20s);
  ASSERT_TRUE(offer) << agent_->output();
  EXPECT_TRUE(agent_->wait_contains("ice: muxing all ICE on udp/" + port, 5s)) << agent_->output();
  auto viewer = connect_viewer("s1", *offer);
  ASSERT_TRUE(viewer->wait_state(rtc::PeerState::Connected, 30s)) << agent_->output();
  bool on_port = false;
  std::string seen;
  for (const auto& c : candidates("s1")) {
    const std::string line = c.value("candidate", "");
    seen += line + "\n";
    if (line.find(" " + port + " typ host") != std::string::npos) on_port = true;
  }
  EXPECT_TRUE(on_port) << seen;
  forget_viewer("s1");
}

}  // namespace
}  // namespace kelvo::test
