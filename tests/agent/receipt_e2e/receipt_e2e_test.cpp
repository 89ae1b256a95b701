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
#include "tests/agent/program/session_e2e/engine_viewer.h"
#include "tests/support/process/child_process.h"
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

class ReceiptEndToEnd : public EngineViewerFixture {
 protected:
  void SetUp() override {
    EngineViewerFixture::SetUp();
    if (!e2e_namespace_error().empty()) GTEST_SKIP() << e2e_namespace_error();
    std::string why;
    xvfb_ = XvfbServer::start(640, 480, &why);
    if (!xvfb_) GTEST_SKIP() << why;
    home_ = make_temp_dir();
    fs::create_directory(fs::path(home_) / "Documents");
  }
  void TearDown() override {
    EngineViewerFixture::TearDown();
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
  // What follows the duration line of the file's one paragraph, once the
  // header and that line are there; the whole file when they never come.
  std::string recorded_lines() {
    static const std::regex paragraph(
        "\n\\(time unknown\\)\n  Someone connected to this computer for [0-9]+ sec\\.\n");
    std::string text;
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(50ms)) {
      text = slurp(receipt_file());
      if (!text.starts_with(kHeader)) continue;
      const std::string rest = text.substr(kHeader.size());
      std::smatch m;
      if (std::regex_search(rest, m, paragraph) && m.position(0) == 0) return m.suffix();
    }
    return text;
  }
  // The header and one paragraph of a session that only viewed the screen.
  void expect_one_viewing_paragraph() { EXPECT_EQ(recorded_lines(), kViewedOnly); }

  // A session of `mode` whose viewer on our engine has the channel `label` open.
  std::shared_ptr<rtc::DataChannel> connected_channel(const std::string& session, const std::string& mode,
                                                      json capabilities, const std::string& label) {
    service_.send(0, {{"t", "incoming"},
                      {"session", session},
                      {"mode", mode},
                      {"capabilities", std::move(capabilities)},
                      {"iceServers", json::array()}});
    auto offer = wait_offer(session, 20s);
    if (!offer) {
      ADD_FAILURE() << "no offer";
      return nullptr;
    }
    viewer_ = connect_viewer(session, *offer);
    auto channel = viewer_->open_channel(label, 30s);
    EXPECT_TRUE(channel) << "the \"" << label << "\" channel did not open";
    return channel;
  }

  std::shared_ptr<EngineViewer> viewer_;

  std::unique_ptr<XvfbServer> xvfb_;
  std::string home_;
};

// A files session that made a folder and downloaded a file says so, and no
// longer that nothing was changed or copied.
TEST_F(ReceiptEndToEnd, FilesSessionTellsWhatItMadeAndCopied) {
  std::ofstream(fs::path(home_) / "report.txt") << "figures";
  start_agent(agent_env());
  ASSERT_FALSE(HasFatalFailure());
  auto files = connected_channel("f1", "files", {"files", "unattended"}, "files");
  ASSERT_TRUE(files) << agent_->output();

  ASSERT_TRUE(files->send_text(json{{"t", "mkdir"}, {"path", home_}, {"name", "Made here"}}.dump()));
  auto made = viewer_->wait_text("files", "fileop", 10s);
  ASSERT_TRUE(made) << agent_->output();
  EXPECT_EQ(made->value("ok", false), true) << made->dump();
  ASSERT_TRUE(files->send_text(
      json{{"t", "download"}, {"id", "d1"}, {"path", home_ + "/report.txt"}, {"protocol", 2}}.dump()));
  ASSERT_TRUE(viewer_->wait_text("files", "download-done", 10s)) << agent_->output();

  service_.send(0, {{"t", "peer-gone"}, {"session", "f1"}});
  EXPECT_EQ(recorded_lines(),
            "  Made new folders on this computer.\n"
            "  Copied 1 file from this computer.\n")
      << agent_->output();
}

// A session with control that typed, moved the mouse and pasted says so;
// what was typed or pasted never appears.
TEST_F(ReceiptEndToEnd, ControlSessionTellsItUsedTheKeyboardAndClipboard) {
  start_agent(agent_env());
  ASSERT_FALSE(HasFatalFailure());
  auto input = connected_channel("c1", "full", {"view", "control", "clipboard", "unattended"}, "input");
  ASSERT_TRUE(input) << agent_->output();

  const std::string pasted = "pasted by the viewer";
  for (const json& message :
       {json{{"type", "mouse"}, {"action", "move"}, {"x", 0.5}, {"y", 0.5}},
        json{{"type", "key"}, {"action", "down"}, {"code", "KeyA"}, {"key", "a"}},
        json{{"type", "key"}, {"action", "up"}, {"code", "KeyA"}, {"key", "a"}},
        json{{"type", "paste"}, {"text", pasted}, {"action", "down"}, {"code", "KeyV"}, {"key", ""},
             {"meta", false}, {"ctrl", true}, {"alt", false}, {"shift", false}}}) {
    ASSERT_TRUE(input->send_text(message.dump()));
  }
  // The paste has reached this computer's clipboard, after the keys before it.
  bool on_clipboard = false;
  for (int i = 0; i < 200 && !on_clipboard; ++i, std::this_thread::sleep_for(50ms)) {
    on_clipboard = run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out == pasted;
  }
  ASSERT_TRUE(on_clipboard) << agent_->output();

  service_.send(0, {{"t", "peer-gone"}, {"session", "c1"}});
  EXPECT_EQ(recorded_lines(),
            "  Used this keyboard and mouse.\n"
            "  Copied their clipboard to this computer.\n")
      << agent_->output();
}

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
