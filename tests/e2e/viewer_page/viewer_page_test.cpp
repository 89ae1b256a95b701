// The demo's viewer page used through its own controls, end to end: Xvfb
// with an xterm, the real `tq-agent run` connected to the local service,
// and headless Chromium clicking the page's buttons, typing on the picture,
// pasting into the clipboard box and choosing files. Results are read back
// from the X server and the file system.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "tests/support/process/child_process.h"
#include "tests/support/process/local_stack.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string& namespace_error() {
  static const std::string error = enter_test_network_namespace();
  return error;
}
[[maybe_unused]] const bool kEntered = (namespace_error(), true);

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr int kWidth = 1280, kHeight = 720;

template <class Pred>
bool eventually(Pred ok, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return ok();
}

std::string sha256_of(const fs::path& path) {
  ChildResult r = run_child({"/usr/bin/sha256sum", path.string()});
  return r.out.substr(0, 64);
}

// Screenshots for people to look at go where KELVO_SHOT_DIR says, when it says.
std::optional<std::string> shot_path(const std::string& name) {
  const char* dir = std::getenv("KELVO_SHOT_DIR");
  if (!dir || !*dir) return std::nullopt;
  fs::create_directories(dir);
  return (fs::path(dir) / name).string();
}

class ViewerPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(namespace_error(), "");
    dir_ = make_temp_dir("kelvo-e2e-page-");
    home_ = fs::path(dir_) / "home";
    fs::create_directories(home_);
  }

  void TearDown() override {
    page_.reset();
    stack_.stop();
    extra_.clear();
    xvfb_.reset();
    if (HasFailure()) {
      std::cerr << "--- service ---\n" << read_text(fs::path(dir_) / "service.log") << "--- agent ---\n"
                << read_text(fs::path(dir_) / "agent.log.txt") << "--- page ---\n"
                << read_text(fs::path(dir_) / "page.log");
    }
    fs::remove_all(dir_);
  }

  // Xvfb (unless `with_display` is false), then the service and the agent.
  void start(bool with_display = true) {
    std::map<std::string, std::string> env{{"HOME", home_.string()}, {"XDG_DATA_HOME", (home_ / ".local/share").string()}};
    if (with_display) {
      std::string why;
      xvfb_ = XvfbServer::start(kWidth, kHeight, &why);
      ASSERT_TRUE(xvfb_) << why;
      ASSERT_TRUE(xvfb_->set_monitor("main", 0, 0, kWidth, kHeight, true));
    } else {
      env["DISPLAY"] = "";
    }
    ASSERT_EQ(stack_.start(dir_, env), "");
    page_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"node", kDriver}, std::map<std::string, std::string>{},
                                                fs::path(dir_) / "page.log", true);
  }

  // A program on the test's display, ended with the test.
  void run_on_display(std::vector<std::string> argv) {
    extra_.push_back(std::make_unique<BackgroundProcess>(std::move(argv), std::map<std::string, std::string>{},
                                                         fs::path(dir_) / ("extra" + std::to_string(extra_.size()) + ".log")));
  }

  json ask(const json& command, std::chrono::milliseconds wait = 60s) {
    if (!page_->write_line(command.dump())) return json::object();
    auto line = page_->read_line(wait);
    if (!line) return json::object();
    json reply = json::parse(*line, nullptr, false);
    return reply.is_object() ? reply : json::object();
  }

  json probe() { return ask({{"t", "probe"}}, 20s); }

  // Waits until the page's probe satisfies `ok`; the last probe for messages.
  template <class Pred>
  bool page_shows(Pred ok, json& last, std::chrono::milliseconds timeout = 60s) {
    return eventually(
        [&] {
          last = probe();
          return ok(last);
        },
        timeout);
  }

  void shot(const std::string& name) {
    if (auto path = shot_path(name)) ask({{"t", "screenshot"}, {"path", *path}});
  }

  static inline const std::string kDriver = std::string(KELVO_SOURCE_DIR) + "/tests/e2e/viewer_page/page.mjs";

  std::string dir_;
  fs::path home_;
  std::unique_ptr<XvfbServer> xvfb_;
  LocalAgentStack stack_;
  std::vector<std::unique_ptr<BackgroundProcess>> extra_;
  std::unique_ptr<BackgroundProcess> page_;
};

// "Control" asks for a session with control; a click and typed text then
// reach an xterm. The xterm reports mouse buttons (mode 1000), so the click
// shows up in what it reads as well as the typed line.
TEST_F(ViewerPage, ControlToggleSendsClicksAndKeysToAnXterm) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path typed = fs::path(dir_) / "typed.txt";
  run_on_display({"xterm", "-geometry", "80x24+0+0", "-e", "sh", "-c",
                  "printf '\\033[?1000h'; exec cat -v > '" + typed.string() + "'"});
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url()}}).value("t", ""), "open");
  json p;
  ASSERT_TRUE(page_shows([](const json& p) { return p.value("state", "") == "Viewing"; }, p)) << p.dump();
  EXPECT_EQ(p["control"], "Control") << "offered, and off until asked for";

  ask({{"t", "click"}, {"selector", "#control-toggle"}});
  ASSERT_TRUE(page_shows(
      [](const json& p) {
        return p.value("state", "") == "Viewing" && p["control"] == "Control: on" &&
               p["channels"].value("input", "") == "open";
      },
      p))
      << p.dump();

  ASSERT_TRUE(ask({{"t", "clickPicture"}, {"x", 0.1}, {"y", 0.1}}).value("ok", false));
  ask({{"t", "type"}, {"text", "hello kelvo"}});
  ask({{"t", "press"}, {"key", "Enter"}});
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = read_text(typed);
        return seen.find("hello kelvo") != std::string::npos;
      },
      20s))
      << "the xterm read: " << seen;
  EXPECT_NE(seen.find("^[[M"), std::string::npos) << "no mouse report from the click; the xterm read: " << seen;
  shot("control-xterm.png");
}

// Text copied on the computer shows in the page's box; text pasted into the
// box lands on the computer's clipboard.
TEST_F(ViewerPage, ClipboardBoxFollowsTheComputerBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url()}}).value("t", ""), "open");
  json p;
  ASSERT_TRUE(page_shows([](const json& p) { return p.value("state", "") == "Viewing"; }, p)) << p.dump();
  ask({{"t", "click"}, {"selector", "#side-toggle"}});

  run_on_display({"sh", "-c", "printf %s 'copied on the computer' | exec xclip -quiet -selection clipboard"});
  EXPECT_TRUE(page_shows([](const json& p) { return p["clipboard"] == "copied on the computer"; }, p, 20s)) << p.dump();

  ask({{"t", "fill"}, {"selector", "#clipboard"}, {"text", "pasted in the page ✓"}});
  std::string held;
  EXPECT_TRUE(eventually(
      [&] {
        ChildOptions quick;
        quick.timeout = 5s;
        held = run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, quick).out;
        return held == "pasted in the page ✓";
      },
      20s))
      << "the computer's clipboard holds: " << held;
  shot("clipboard.png");
}

// "#mode=files" shows the files panel at once; a file goes up into the home
// folder and comes down again unchanged.
TEST_F(ViewerPage, FilesPanelUploadsAndDownloads) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path source = fs::path(dir_) / "source" / "notes.bin";
  fs::create_directories(source.parent_path());
  {
    std::mt19937 random(7);
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 700 * 1024; ++i) out.put(char(random()));  // several chunks, not a whole one
  }
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url() + "#mode=files"}}).value("t", ""), "open");
  json p;
  ASSERT_TRUE(page_shows([&](const json& p) { return p["files"].is_object() && p["files"]["path"] == home_.string(); },
                         p))
      << p.dump();
  EXPECT_EQ(p["state"], "Files");
  EXPECT_FALSE(p["screenShown"].get<bool>()) << "no picture to wait for";

  ask({{"t", "upload"}, {"path", source.string()}});
  ASSERT_TRUE(page_shows(
      [](const json& p) { return p["files"]["status"].get<std::string>().rfind("Uploaded notes.bin", 0) == 0; }, p))
      << p.dump();
  ASSERT_TRUE(fs::exists(home_ / "notes.bin")) << p.dump();
  EXPECT_EQ(sha256_of(home_ / "notes.bin"), sha256_of(source));
  ASSERT_TRUE(page_shows(
      [](const json& p) {
        for (const auto& n : p["files"]["names"])
          if (n == "notes.bin") return true;
        return false;
      },
      p, 10s))
      << "the listing shows the new file: " << p.dump();
  shot("files.png");

  const fs::path saved = fs::path(dir_) / "downloaded.bin";
  json got = ask({{"t", "download"},
                  {"selector", "button[data-path='" + (home_ / "notes.bin").string() + "']"},
                  {"path", saved.string()}});
  EXPECT_EQ(got.value("name", ""), "notes.bin") << got.dump();
  EXPECT_EQ(sha256_of(saved), sha256_of(source));
}

// No X display: the agent sends a test picture and says it is not
// capturing; the page says so instead of pretending to show the screen.
TEST_F(ViewerPage, WithoutAnXDisplayThePageSaysItShowsATestPicture) {
  ASSERT_NO_FATAL_FAILURE(start(/*with_display=*/false));
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url()}}).value("t", ""), "open");
  json p;
  EXPECT_TRUE(page_shows(
      [](const json& p) {
        return p.value("state", "") == "Viewing" &&
               p["notice"] == "This computer's screen cannot be captured (no X display): showing a test picture";
      },
      p))
      << p.dump();
}

// A web view without WebRTC cannot answer the agent's offer: the page says
// so instead of waiting for the computer for ever.
TEST_F(ViewerPage, WithoutWebRtcThePageSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url()}, {"noWebRTC", true}}).value("t", ""), "open");
  json p;
  EXPECT_TRUE(page_shows(
      [](const json& p) {
        return p.value("state", "") == "Failed" &&
               p.value("reason", "").find("no WebRTC (RTCPeerConnection)") != std::string::npos;
      },
      p))
      << p.dump();
}

// The service goes away for six seconds: the page keeps retrying, however
// many attempts fail, and shows the screen again once it is back.
TEST_F(ViewerPage, ReconnectsAfterTheServiceWasAwayForAWhile) {
  ASSERT_NO_FATAL_FAILURE(start());
  json relay = ask({{"t", "proxy"}, {"target", stack_.service_url()}});
  ASSERT_TRUE(relay.contains("port")) << relay.dump();
  std::string url = stack_.viewer_url();
  url = "http://127.0.0.1:" + std::to_string(relay["port"].get<int>()) + url.substr(url.find("/view/"));
  ASSERT_EQ(ask({{"t", "open"}, {"url", url}}).value("t", ""), "open");
  json p;
  ASSERT_TRUE(page_shows([](const json& p) { return p.value("state", "") == "Viewing"; }, p)) << p.dump();

  ask({{"t", "drop"}, {"ms", 6000}});
  ASSERT_TRUE(page_shows([](const json& p) { return p.value("state", "") == "Reconnecting…"; }, p, 10s)) << p.dump();
  EXPECT_TRUE(page_shows([](const json& p) { return p.value("state", "") == "Viewing"; }, p, 60s)) << p.dump();
}

}  // namespace
}  // namespace kelvo::test
