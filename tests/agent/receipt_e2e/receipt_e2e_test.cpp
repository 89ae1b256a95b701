// The session receipt through the real agent: a session is admitted (its
// entry begun when the peer is built), then it ends or the agent stops, and
// the paragraph lands in the user's Documents folder after the header.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/agent_child/agent_command.h"
#include "app/agent_child/run_child.h"
#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/support/process/fake_parent.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHeader =
    "What happened on this computer, written by Kelvo as it happened.\n"
    "\n"
    "This file is yours and lives only on this machine. It lists what was\n"
    "done during each remote session \xE2\x80\x94 never what was seen or typed.\n";
const std::string kViewedOnly = "  They viewed the screen. Nothing was changed, copied or moved.\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReceiptEndToEnd : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (!e2e_namespace_error().empty()) GTEST_SKIP() << e2e_namespace_error();
    std::string why;
    xvfb_ = XvfbServer::start(640, 480, &why);
    if (!xvfb_) GTEST_SKIP() << why;
    home_ = make_temp_dir();
    fs::create_directory(fs::path(home_) / "Documents");
  }
  void TearDown() override {
    SessionFixture::TearDown();
    if (!home_.empty()) fs::remove_all(home_);
  }

  AgentProcess::Env agent_env() const {
    return {{"DISPLAY", xvfb_->display_name()}, {"HOME", home_}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  fs::path receipt_file() const {
    return fs::path(home_) / "Documents" / "Kelvo \xE2\x80\x94 what happened on this Mac.txt";
  }
  // A live session whose entry the agent has begun (the offer follows the peer's build).
  void live_session() {
    incoming("s1", {"view", "unattended"});
    ASSERT_TRUE(wait_offer("s1", 20s)) << (agent_ ? agent_->output() : std::string());
  }
  // The header and one paragraph of a session that only viewed the screen.
  void expect_one_viewing_paragraph() {
    const std::string text = slurp(receipt_file());
    static const std::regex paragraph(
        "\n\\(time unknown\\)\n  Someone connected to this computer for [0-9]+ sec\\.\n");
    ASSERT_TRUE(text.starts_with(kHeader)) << text;
    const std::string rest = text.substr(kHeader.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, paragraph) && m.position(0) == 0) << rest;
    EXPECT_EQ(rest.substr(static_cast<size_t>(m.length(0))), kViewedOnly) << rest;
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::string home_;
};

TEST_F(ReceiptEndToEnd, PeerGoneWritesTheParagraph) {
  start_agent(agent_env());
  ASSERT_FALSE(HasFatalFailure());
  live_session();
  ASSERT_FALSE(HasFatalFailure());
  service_.send(0, {{"t", "peer-gone"}, {"session", "s1"}});

  const std::string expected = kHeader +
                               "\n"
                               "(time unknown)\n"
                               "  Someone connected to this computer for 0 sec.\n" +
                               kViewedOnly;
  for (int i = 0; i < 200 && slurp(receipt_file()) != expected; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(receipt_file()), expected) << agent_->output();
}

// The app went away with a session live: the watchdog's shutdown writes the
// session's paragraph before the agent exits.
TEST_F(ReceiptEndToEnd, WatchdogShutdownWritesTheLiveSessionsParagraph) {
  FakeParent parent;
  AgentProcess::Env env = agent_env();
  env["TQ_PARENT_PID"] = std::to_string(parent.pid());
  start_agent(env);
  ASSERT_FALSE(HasFatalFailure());
  live_session();
  ASSERT_FALSE(HasFatalFailure());
  parent.end();
  ASSERT_EQ(agent_->wait_exit(10s), 0) << agent_->output();
  expect_one_viewing_paragraph();
  EXPECT_TRUE(agent_->wait_contains("wrote the receipt of 1 live session(s)", 5s)) << agent_->output();
}

TEST_F(ReceiptEndToEnd, SigtermWritesTheLiveSessionsParagraph) {
  start_agent(agent_env());
  ASSERT_FALSE(HasFatalFailure());
  live_session();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(agent_->send_signal(SIGTERM));
  ASSERT_EQ(agent_->wait_exit(10s), 0) << agent_->output();
  expect_one_viewing_paragraph();
}

// The app's own stop of its run child (stop unattended access, sign out,
// Quick Support taking over) lets the agent write the paragraph.
TEST_F(ReceiptEndToEnd, AppStopWritesTheLiveSessionsParagraph) {
  AgentProcess::Env env{{"APPDATA", appdata_}, {"TQ_NO_PORTMAP", "1"}, {"TQ_REQUIRE_APPROVAL", std::nullopt},
                        {"TQ_ICE_MUX", std::nullopt}, {"TQ_ICE_PORT", std::nullopt}};
  for (auto& [name, value] : agent_env()) env[name] = value;
  app::RunChildConfig config;
  config.command = {agent_binary(), {}};
  for (const std::string& entry : app::agent_child_env()) {
    if (!env.count(entry.substr(0, entry.find('=')))) config.command.env.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) config.command.env.push_back(name + "=" + *value);
  }
  std::vector<std::string> errors;
  config.error_line = [&errors](const std::string& line) { errors.push_back(line); };
  app::UnattendedAccess unattended(config);
  ASSERT_TRUE(unattended.start());
  ASSERT_TRUE(service_.wait_connection(0, 15s));
  ASSERT_TRUE(service_.wait_message(0, 0, 10s));
  live_session();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(unattended.stop());
  expect_one_viewing_paragraph();
}

}  // namespace
}  // namespace kelvo::test
