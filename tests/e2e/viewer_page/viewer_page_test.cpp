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

// A RandR monitor of the test's display; the first takes the screen's output.
struct MonitorSpec {
  std::string name;
  int x, y, width, height;
};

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
  void start(bool with_display = true, const std::vector<MonitorSpec>& monitors = {{"main", 0, 0, kWidth, kHeight}}) {
    std::map<std::string, std::string> env{{"HOME", home_.string()}, {"XDG_DATA_HOME", (home_ / ".local/share").string()}};
    if (with_display) {
      std::string why;
      xvfb_ = XvfbServer::start(kWidth, kHeight, &why);
      ASSERT_TRUE(xvfb_) << why;
      for (const MonitorSpec& m : monitors)
        ASSERT_TRUE(xvfb_->set_monitor(m.name, m.x, m.y, m.width, m.height, &m == &monitors.front()));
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

  // Waits until the files panel's status starts with `text`.
  bool files_status_is(const std::string& text, json& p, std::chrono::milliseconds timeout = 60s) {
    return page_shows(
        [&](const json& p) {
          return p["files"].is_object() && p["files"]["status"].get<std::string>().rfind(text, 0) == 0;
        },
        p, timeout);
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

// Choosing a file again after the computer's copy was deleted or changed
// puts it there once more, although the agent still remembers the upload as
// finished: the page starts a new upload instead of resuming the old one.
// A changed copy is left as it is; the file goes beside it.
TEST_F(ViewerPage, FilesPanelUploadsAgainAfterTheCopyWasDeletedOrChanged) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path source = fs::path(dir_) / "source" / "notes.bin";
  fs::create_directories(source.parent_path());
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 100 * 1024; ++i) out.put(char(i * 7));  // two chunks
  }
  const fs::path copy = home_ / "notes.bin";
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url() + "#mode=files"}}).value("t", ""), "open");
  json p;
  ASSERT_TRUE(page_shows([&](const json& p) { return p["files"].is_object() && p["files"]["path"] == home_.string(); },
                         p))
      << p.dump();
  ask({{"t", "upload"}, {"path", source.string()}});
  ASSERT_TRUE(files_status_is("Uploaded notes.bin to " + copy.string(), p)) << p.dump();

  fs::remove(copy);
  ask({{"t", "upload"}, {"path", source.string()}});
  EXPECT_TRUE(eventually([&] { return fs::exists(copy); }, 60s)) << probe().dump();
  ASSERT_TRUE(files_status_is("Uploaded notes.bin to " + copy.string(), p)) << p.dump();
  EXPECT_EQ(sha256_of(copy), sha256_of(source));
  ASSERT_TRUE(page_shows(
      [](const json& p) {
        const auto& names = p["files"]["names"];
        return std::find(names.begin(), names.end(), "notes.bin") != names.end();
      },
      p, 10s))
      << "the listing shows the file again: " << p.dump();
  shot("files-reupload.png");

  { std::ofstream(copy, std::ios::binary | std::ios::app) << "changed on the computer"; }
  const std::string changed = sha256_of(copy);
  const fs::path beside = home_ / "notes (1).bin";
  ask({{"t", "upload"}, {"path", source.string()}});
  EXPECT_TRUE(eventually([&] { return fs::exists(beside); }, 60s)) << probe().dump();
  ASSERT_TRUE(files_status_is("Uploaded notes.bin to " + beside.string(), p)) << p.dump();
  EXPECT_EQ(sha256_of(beside), sha256_of(source));
  EXPECT_EQ(sha256_of(copy), changed) << "the changed copy is kept";
}

// The files-only session asks for its first listing as soon as its channel
// opens; now and then the browser never passes on a message sent that early,
// and the panel stayed empty. Many starts in a row, each waiting for the
// home folder's listing.
TEST_F(ViewerPage, EveryFilesOnlyStartListsTheHomeFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url() + "#mode=files"}}).value("t", ""), "open");
  for (int start = 0; start < 100; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    if (start > 0) {
      ASSERT_EQ(ask({{"t", "reload"}}).value("t", ""), "reload");
    }
    json p;
    ASSERT_TRUE(page_shows(
        [&](const json& p) { return p["files"].is_object() && p["files"]["path"] == home_.string(); }, p, 30s))
        << p.dump();
  }
}

// The same loss made certain: the page's first message on the channel never
// leaves the browser, and the listing comes all the same.
TEST_F(ViewerPage, AListingRequestThatWasLostIsAskedForAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url() + "#mode=files"}, {"loseFirstFilesMessage", true}})
                .value("t", ""),
            "open");
  json p;
  EXPECT_TRUE(page_shows([&](const json& p) { return p["files"].is_object() && p["files"]["path"] == home_.string(); },
                         p, 30s))
      << p.dump();
}

// One notch of the wheel over an xterm scrolls its scrollback: the page
// sends the browser's own amount (100 pixels), which the agent turns into
// one wheel click. The xterm printed black bars and then a screenful of
// empty lines; one click back shows bars at its top.
TEST_F(ViewerPage, OneWheelNotchScrollsAnXterm) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path printed = fs::path(dir_) / "printed";
  run_on_display({"xterm", "-geometry", "80x24+0+0", "-e", "sh", "-c",
                  "i=0; while [ $i -lt 300 ]; do printf '\\033[7m%80s\\033[0m\\n' ''; i=$((i+1)); done; "
                  "printf '\\n%.0s' $(seq 23); touch '" + printed.string() + "'; exec cat"});
  ASSERT_TRUE(eventually([&] { return fs::exists(printed); }, 20s));
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url() + "#control=1"}}).value("t", ""), "open");
  json p;
  ASSERT_TRUE(page_shows([](const json& p) { return p.value("state", "") == "Viewing" && p["control"] == "Control: on"; },
                         p))
      << p.dump();
  // The xterm's top rows, as the picture shows them.
  auto top_brightness = [&] {
    json rgb = ask({{"t", "sample"}, {"x", 0.02}, {"y", 0.01}, {"w", 0.18}, {"h", 0.05}})["rgb"];
    return rgb.is_array() ? rgb[0].get<int>() : -1;
  };
  int before = -1;
  ASSERT_TRUE(eventually([&] { return (before = top_brightness()) > 200; }, 20s)) << "top of the xterm: " << before;
  ASSERT_TRUE(ask({{"t", "wheel"}, {"x", 0.1}, {"y", 0.2}, {"dy", -100}}).value("ok", false));
  int after = -1;
  EXPECT_TRUE(eventually([&] { return (after = top_brightness()) < 60; }, 20s))
      << "top of the xterm after one notch: " << after;
}

// The monitor being viewed is unplugged: the page says so, rather than that
// the computer has no X display, and its menu offers the monitors left.
TEST_F(ViewerPage, AnUnpluggedMonitorIsSaidAndLeavesTheMenu) {
  ASSERT_NO_FATAL_FAILURE(start(true, {{"left", 0, 0, 640, 720}, {"right", 640, 0, 640, 720}}));
  ASSERT_EQ(ask({{"t", "open"}, {"url", stack_.viewer_url() + "?monitor=2"}}).value("t", ""), "open");
  json p;
  ASSERT_TRUE(page_shows([](const json& p) { return p.value("state", "") == "Viewing"; }, p)) << p.dump();
  ASSERT_EQ(p["monitors"].size(), 2u) << p.dump();
  EXPECT_EQ(p["monitors"][1].get<std::string>().rfind("*2: ", 0), 0u) << p.dump();

  ASSERT_TRUE(xvfb_->delete_monitor("right"));
  EXPECT_TRUE(page_shows(
      [](const json& p) {
        return p["notice"] == "The monitor being viewed is gone: choose another one" && p["monitors"].is_array() &&
               p["monitors"].size() == 2 &&
               p["monitors"][0] == "*Choose a monitor" && p["monitors"][1].get<std::string>().rfind("1: ", 0) == 0;
      },
      p))
      << p.dump();
  shot("monitor-gone.png");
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
