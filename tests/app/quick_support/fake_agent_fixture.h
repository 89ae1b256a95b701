#pragma once
// A MaydayChild that starts the fake tq-agent with a script, a stand-in run
// child that counts its stops and starts, and waits on the shared record.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/quick_support/mayday_child.h"
#include "tests/app/quick_support/bridge_lines.h"
#include "tests/common/scratch.h"

namespace kelvo::test {

using namespace std::chrono_literals;
using app::MaydayChild;
using app::QuickSupportConfig;
using app::QuickSupportState;
using app::RunChildSeam;

inline std::string fake_agent() { return std::string(KELVO_BINARY_DIR) + "/tests/support/fake_mayday/tq-agent"; }

// The fake's lines need a join URL of the test base and a future expiry.
inline std::string live_invite(const std::string& token = kToken1) {
  return "TQ_MAYDAY_INVITE {\"code\":\"123456\",\"expiresAt\":{EXPIRES},\"joinUrl\":\"" + join_url(token) +
         "\",\"scopes\":[\"view\"]}";
}

class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = std::make_unique<test_support::ScratchDir>();
  }

  std::unique_ptr<MaydayChild> make_child(const std::vector<std::string>& script, const std::string& revoke = "answer",
                                          std::string exe = fake_agent()) {
    const auto script_path = dir_->path() / "script.txt";
    std::ofstream file(script_path);
    for (const auto& line : script) file << line << "\n";
    QuickSupportConfig config;
    config.service_base_url = kBase;
    config.signaling_url = "wss://kelvo.test/ws";
    config.agent_exe = exe;
    config.agent_env = {"FAKE_MAYDAY_SCRIPT=" + script_path.string(), "FAKE_MAYDAY_LOG=" + log_path().string(),
                        "FAKE_MAYDAY_REVOKE=" + revoke, "TQ_UI_BRIDGE=0"};
    RunChildSeam run;
    run.stop_run_child = [this] {
      ++stops_;
      return run_alive_.exchange(false);
    };
    run.start_run_child = [this] {
      ++starts_;
      run_alive_ = true;
    };
    return std::make_unique<MaydayChild>(config, run, [this] { return installing_.load(); });
  }

  std::filesystem::path log_path() const { return dir_->path() / "stdin.log"; }
  std::string log() const {
    std::ifstream in(log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static QuickSupportState record(MaydayChild& child) {
    std::lock_guard guard(child.state->mutex);
    return child.state->record;
  }

  template <class Pred>
  static bool wait_for(MaydayChild& child, Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(record(child))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred(record(child));
  }

  static bool phase_is(MaydayChild& child, const std::string& phase) {
    return wait_for(child, [&](const QuickSupportState& s) { return s.phase == phase; });
  }

  std::unique_ptr<test_support::ScratchDir> dir_;
  std::atomic<bool> run_alive_{true};
  std::atomic<int> stops_{0}, starts_{0};
  std::atomic<bool> installing_{false};
};

}  // namespace kelvo::test
