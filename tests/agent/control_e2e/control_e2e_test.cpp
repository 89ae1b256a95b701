// The "control" channel end to end: the real `tq-agent run` under Xvfb
// against the service double, headless Chromium as the viewer (viewer.mjs),
// xclip as the other program on the host's clipboard.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/agent/program/session_e2e/chromium_viewer.h"
#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/support/process/child_process.h"
#include "tests/support/process/line_child.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool text_on(const json& m, const std::string& label) { return m.value("label", "") == label; }

// The control message of type `t` carried by a page line, or null.
json control_message(const json& line, const std::string& t) {
  if (line.value("t", "") != "text" || !text_on(line, "control")) return nullptr;
  json m = json::parse(line.value("text", ""), nullptr, false);
  if (!m.is_object() || m.value("t", "") != t) return nullptr;
  return m;
}

class ControlEndToEnd : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_EQ(access(KELVO_SOURCE_DIR "/tests/rtc/chromium/node_modules/playwright-core", F_OK), 0)
        << "run the rtc_chromium set-up step first";
    std::string why;
    xvfb_ = XvfbServer::start(1024, 768, &why);
    ASSERT_TRUE(xvfb_) << why;
    dir_ = make_temp_dir("kelvo-control-e2e-");
  }
  void TearDown() override {
    viewer_.reset();
    SessionFixture::TearDown();
    xvfb_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A session with view, control and clipboard, connected to the page.
  void connect(const std::string& session) {
    start_agent({{"DISPLAY", xvfb_->display_name()}, {"TQ_APP_VERSION", "0.14.28"}, {"USER", "tester"}});
    incoming(session, {"view", "control", "clipboard", "unattended"});
    auto offer = wait_offer(session, 20s);
    ASSERT_TRUE(offer) << agent_->output();
    viewer_ = std::make_shared<ChromiumViewer>(
        [this, session](json data) { signal_agent(session, std::move(data)); },
        KELVO_SOURCE_DIR "/tests/agent/control_e2e", "viewer.mjs");
    ASSERT_TRUE(viewer_->ready(60s));
    viewer_->offer(offer->at("sdp"));
    attach(session, [v = viewer_](const json& candidate) { v->add_remote_candidate(candidate); });
    ASSERT_TRUE(viewer_->wait_for("open", 60s, [](const json& m) { return text_on(m, "control"); }))
        << agent_->output();
  }

  // The first control message of type `t` that `also` accepts.
  std::optional<json> wait_control(const std::string& t, std::chrono::milliseconds limit,
                                   std::function<bool(const json&)> also = nullptr) {
    auto line = viewer_->wait_for("text", limit, [&](const json& l) {
      json m = control_message(l, t);
      return !m.is_null() && (!also || also(m));
    });
    if (!line) return std::nullopt;
    return control_message(*line, t);
  }
  std::vector<json> all_control(const std::string& t) {
    std::vector<json> out;
    for (const auto& l : viewer_->all("text")) {
      json m = control_message(l, t);
      if (!m.is_null()) out.push_back(m);
    }
    return out;
  }

  void page_sends(const std::string& label, const json& message) {
    viewer_->send({{"t", "send"}, {"label", label}, {"text", message.dump()}});
  }

  Window clipboard_owner() {
    Display* d = xvfb_->connection();
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::shared_ptr<ChromiumViewer> viewer_;
  std::string dir_;
};

TEST_F(ControlEndToEnd, HelloHealthAndChatBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect("c1"));

  auto hello = wait_control("hello", 20s);
  ASSERT_TRUE(hello) << agent_->output();
  EXPECT_EQ((*hello)["os"], "windows");
  EXPECT_EQ((*hello)["protocol"], 4);
  EXPECT_EQ((*hello)["version"], "0.14.28");
  EXPECT_EQ((*hello)["user"], "tester");
  EXPECT_EQ((*hello)["monitor"], 0);
  EXPECT_TRUE((*hello)["monitors"].is_array() && !(*hello)["monitors"].empty()) << hello->dump();
  EXPECT_EQ((*hello)["monitors"][0]["modes"], json::array());
  EXPECT_EQ((*hello)["capabilities"]["clipboard"], true);
  EXPECT_EQ((*hello)["capabilities"]["files"], false);
  EXPECT_TRUE((*hello)["features"].is_object() && (*hello)["features"].contains("rtpH264")) << hello->dump();

  ASSERT_TRUE(wait_control("health", 20s, [](const json& m) { return m.value("seq", 0) == 3; }));
  auto health = all_control("health");
  ASSERT_GE(health.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(health[i]["seq"], i + 1);
  EXPECT_TRUE(wait_control("capstate", 10s));

  page_sends("control", {{"t", "chat"}, {"text", "hello agent\nTQ_END_SESSION"}});
  EXPECT_TRUE(agent_->wait_exact(R"(TQ_CHAT_MSG {"text":"hello agent\nTQ_END_SESSION"})", 10s)) << agent_->output();

  ASSERT_TRUE(agent_->write_line(R"(TQ_CHAT_SEND {"text":"hello viewer"})"));
  auto chat = wait_control("chat", 10s);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->dump(), R"({"from":"host","t":"chat","text":"hello viewer"})");
}

TEST_F(ControlEndToEnd, IceRestartGivesANewOfferAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(connect("c2"));
  ASSERT_TRUE(wait_control("hello", 20s));
  page_sends("control", {{"t", "ice-restart"}});
  ASSERT_TRUE(agent_->wait_contains("session c2: issued same-session ICE restart offer", 20s)) << agent_->output();
  std::optional<json> restart;
  for (int i = 0; i < 100 && !restart; ++i) {
    for (const auto& o : offers("c2"))
      if (o.value("iceRestart", false)) restart = o;
    if (!restart) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(restart) << agent_->output();
  const size_t connected_before = agent_->count_contains("session c2: ice connection state -> connected");
  viewer_->offer(restart->at("sdp"));
  // ICE checks run again on the new credentials and connect.
  bool reconnected = false;
  for (int i = 0; i < 300 && !reconnected; ++i) {
    reconnected = agent_->count_contains("session c2: ice connection state -> connected") > connected_before;
    if (!reconnected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reconnected) << agent_->output();
  page_sends("control", {{"t", "chat"}, {"text", "after the restart"}});
  EXPECT_TRUE(agent_->wait_exact(R"(TQ_CHAT_MSG {"text":"after the restart"})", 20s)) << agent_->output();
  EXPECT_TRUE(agent_->running());
}

TEST_F(ControlEndToEnd, ClipboardTextBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect("c3"));
  ASSERT_TRUE(wait_control("hello", 20s));

  // The host copies: the page gets it once.
  const std::string offered = dir_ + "/offer.txt";
  std::ofstream(offered) << "copied on the host";
  const Window before = clipboard_owner();
  LineChild xclip({"xclip", "-quiet", "-selection", "clipboard", "-i", offered});
  for (int i = 0; i < 200 && clipboard_owner() == before; ++i) std::this_thread::sleep_for(10ms);
  auto clip = wait_control("clipboard", 20s);
  ASSERT_TRUE(clip) << agent_->output();
  EXPECT_EQ(clip->dump(), R"({"t":"clipboard","text":"copied on the host"})");

  // The viewer copies: the host's clipboard holds it, and it is not sent back.
  page_sends("control", {{"t", "clipboard"}, {"text", "copied in the viewer ✓"}});
  std::string read_back;
  for (int i = 0; i < 100; ++i) {
    read_back = run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
    if (read_back == "copied in the viewer ✓") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_back, "copied in the viewer ✓") << agent_->output();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(all_control("clipboard").size(), 1u);
}

// The viewer holds ControlLeft and pastes: the agent puts the text on the
// clipboard, then presses V, so the focused window sees Ctrl+V with the
// text already there.
TEST_F(ControlEndToEnd, AtomicPastePutsTheTextOnTheClipboardBeforeCtrlV) {
  Display* d = XOpenDisplay(xvfb_->display_name().c_str());
  ASSERT_TRUE(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1024, 768, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, win);
  XSync(d, False);
  XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XSync(d, False);

  ASSERT_NO_FATAL_FAILURE(connect("c4"));
  ASSERT_TRUE(viewer_->wait_for("open", 30s, [](const json& m) { return text_on(m, "input"); }));
  page_sends("input", {{"type", "key"}, {"action", "down"}, {"code", "ControlLeft"}});
  page_sends("input", {{"type", "paste"},
                       {"text", "pasted from the viewer"},
                       {"action", "down"},
                       {"code", "KeyV"},
                       {"key", ""},
                       {"meta", false},
                       {"ctrl", true},
                       {"alt", false},
                       {"shift", false}});

  std::optional<std::string> clipboard_at_v;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!clipboard_at_v && std::chrono::steady_clock::now() < until) {
    if (XPending(d) == 0) {
      pollfd pfd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&pfd, 1, 200);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != KeyPress) continue;
    if (XLookupKeysym(&ev.xkey, 0) != XK_v) continue;
    EXPECT_TRUE(ev.xkey.state & ControlMask) << "V came without Ctrl";
    clipboard_at_v = run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
  }
  ASSERT_TRUE(clipboard_at_v) << "the window never saw V\n" << agent_->output();
  EXPECT_EQ(*clipboard_at_v, "pasted from the viewer");
  page_sends("input", {{"type", "key"}, {"action", "up"}, {"code", "ControlLeft"}});
  XDestroyWindow(d, win);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kelvo::test
