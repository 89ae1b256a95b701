#pragma once
// What the end-to-end session tests share: the network namespace the whole
// test process (and the agent it starts) lives in, and a fixture that runs
// the real `tq-agent run` against the service double and relays the agent's
// signals to a viewer as the service would.
//
// The namespace has loopback (the signaling connection) and a veth pair
// whose address both peers gather on, so nothing can leave the machine.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/program/session_e2e/agent_process.h"
#include "tests/support/process/child_process.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {

inline constexpr const char* kLinkAddress = "10.77.0.1";

// Entered before main(), while the process has one thread: a namespace is
// per thread, and the agent and the browser inherit it.
inline std::string enter_e2e_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed (the test runs as root)";
  // Fixed commands, no outside input.
  if (std::system("ip link set lo up") != 0) return "ip link set lo up failed";
  if (std::system("ip link add kelvo-e2e0 type veth peer name kelvo-e2e1") != 0) return "veth pair not created";
  if (std::system("ip addr add 10.77.0.1/24 dev kelvo-e2e0 && ip link set kelvo-e2e0 up && "
                  "ip link set kelvo-e2e1 up") != 0)
    return "veth address not set";
  return {};
}
inline const std::string& e2e_namespace_error() {
  static const std::string error = enter_e2e_namespace();
  return error;
}
inline const bool kE2eNamespaceEntered = (e2e_namespace_error(), true);
// A child that went away must fail a write, not kill the test.
inline const bool kE2eSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

class SessionFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using CandidateSink = std::function<void(const json& candidate)>;

  void SetUp() override {
    ASSERT_EQ(e2e_namespace_error(), "");
    appdata_ = make_agent_appdata(enrolled_agent_config(service_.ws_url()));
    // The agent's signals, relayed as the service would.
    service_.set_responder([this](std::size_t, const json& message) -> std::vector<Action> {
      if (answer_agent) {
        std::vector<Action> answer = answer_agent(message);
        if (!answer.empty()) return answer;
      }
      if (message.value("t", "") == "register") return {Action::json({{"t", "registered"}, {"deviceId", "dev-1"}})};
      if (message.value("t", "") != "signal") return {};
      const std::string session = message.value("session", "");
      const json& data = message["data"];
      std::lock_guard lock(mu_);
      if (data.value("kind", "") == "offer") {
        offers_[session].push_back(data);
        cv_.notify_all();
      } else if (data.value("kind", "") == "ice") {
        candidates_[session].push_back(data["candidate"]);
        if (auto it = sinks_.find(session); it != sinks_.end()) {
          // Off the double's thread: a viewer may take its time.
          CandidateSink sink = it->second;
          json candidate = data["candidate"];
          std::thread([sink, candidate] { sink(candidate); }).detach();
        }
      }
      return {};
    });
  }

  void TearDown() override {
    // The agent's own account of the run, for a failing test.
    if (agent_ && (HasFailure() || std::getenv("KELVO_E2E_SHOW_AGENT"))) std::cout << agent_->output();
    agent_.reset();
    {
      std::lock_guard lock(mu_);
      sinks_.clear();
    }
    std::filesystem::remove_all(appdata_);
  }

  void start_agent(AgentProcess::Env extra = {}, std::vector<std::string> command = {"run"}) {
    AgentProcess::Env env{{"APPDATA", appdata_},          {"TQ_NO_PORTMAP", "1"},        {"DISPLAY", std::nullopt},
                          {"TQ_PARENT_PID", std::nullopt}, {"TQ_REQUIRE_APPROVAL", std::nullopt},
                          {"TQ_ICE_MUX", std::nullopt},    {"TQ_ICE_PORT", std::nullopt}};
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv{agent_binary()};
    argv.insert(argv.end(), command.begin(), command.end());
    agent_ = std::make_unique<AgentProcess>(argv, env);
    ASSERT_TRUE(agent_->started());
    ASSERT_TRUE(service_.wait_connection(0, std::chrono::seconds(15))) << agent_->output();
    ASSERT_TRUE(service_.wait_message(0, 0, std::chrono::seconds(10)));
  }

  void incoming(const std::string& session, json capabilities) {
    service_.send(0, {{"t", "incoming"},
                      {"session", session},
                      {"mode", "full"},
                      {"capabilities", std::move(capabilities)},
                      {"iceServers", json::array()}});
  }

  std::optional<json> wait_offer(const std::string& session, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !offers_[session].empty(); })) return std::nullopt;
    return offers_[session].front();
  }

  // Every offer of the session so far (ICE restarts add one each).
  std::vector<json> offers(const std::string& session) {
    std::lock_guard lock(mu_);
    return offers_[session];
  }

  // From now on the session's candidates go to `sink`, the earlier ones at once.
  void attach(const std::string& session, CandidateSink sink) {
    std::vector<json> earlier;
    {
      std::lock_guard lock(mu_);
      sinks_[session] = sink;
      earlier = candidates_[session];
    }
    for (const auto& c : earlier) sink(c);
  }
  void detach(const std::string& session) {
    std::lock_guard lock(mu_);
    sinks_.erase(session);
  }
  std::vector<json> candidates(const std::string& session) {
    std::lock_guard lock(mu_);
    return candidates_[session];
  }

  // Sends a viewer's answer or candidate to the agent.
  void signal_agent(const std::string& session, json data) {
    service_.send(0, {{"t", "signal"}, {"session", session}, {"data", std::move(data)}});
  }

  bool bye_sent(const std::string& session, std::chrono::milliseconds limit) {
    const std::string bye = json{{"session", session}, {"t", "bye"}}.dump();
    return service_.wait(
        [&bye](const Records& r) {
          for (const auto& f : r.agent_texts(0))
            if (f.payload == bye) return true;
          return false;
        },
        limit);
  }

  ServiceDouble service_;
  std::string appdata_;
  std::unique_ptr<AgentProcess> agent_;
  // Asked first for every agent message (on the double's thread); a non-empty
  // answer is sent instead of the default one. Set before start_agent.
  std::function<std::vector<Action>(const json&)> answer_agent;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<json>> offers_;
  std::map<std::string, std::vector<json>> candidates_;
  std::map<std::string, CandidateSink> sinks_;
};

}  // namespace kelvo::test
