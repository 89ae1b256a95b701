// The viewer sees the screen, end to end: Xvfb shows the test picture (colour
// patches and a frame counter), the real `tq-agent run` is enrolled with and
// connected to the local service, and headless Chromium opens the viewer
// page. Chromium refuses the agent's High-profile RTP offer, so the video
// comes over the "video" data channel and the page decodes it with WebCodecs;
// the test reads the decoded picture back from the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/child_process.h"
#include "tests/support/process/local_stack.h"
#include "tests/support/xvfb/xvfb_server.h"
#include "tools/test_picture/test_picture.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
namespace tp = kelvo::test_picture;
using json = nlohmann::json;
using namespace nlohmann::literals;
using namespace std::chrono_literals;

// The whole test runs in a network namespace of its own, entered before
// main() while the process has one thread.
const std::string& namespace_error() {
  static const std::string error = enter_test_network_namespace();
  return error;
}
[[maybe_unused]] const bool kEntered = (namespace_error(), true);

// Writes to a child that has gone must fail, not end the test.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using Process = BackgroundProcess;

json area_json(const tp::Area& a) { return json::array({a.x, a.y, a.w, a.h}); }

class ViewerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(namespace_error(), "");
    dir_ = make_temp_dir("kelvo-e2e-video-");

    std::string why;
    xvfb_ = XvfbServer::start(1280, 720, &why);
    ASSERT_TRUE(xvfb_) << why;
    ASSERT_TRUE(xvfb_->set_monitor("main", 0, 0, 1280, 720, true));
    painter_ = tp::Painter::start(xvfb_->display_name(), 30, {}, &why);
    ASSERT_TRUE(painter_) << why;

    const std::string failed = stack_.start(dir_);
    ASSERT_EQ(failed, "");
    service_ = &stack_.service();
    agent_ = &stack_.agent();
    viewer_url_ = stack_.viewer_url();
  }

  void TearDown() override {
    page_.reset();
    stack_.stop();
    painter_.reset();
    xvfb_.reset();
    if (HasFailure() && !dir_.empty()) {
      std::cerr << "--- service ---\n" << read_text(fs::path(dir_) / "service.log") << "--- agent ---\n"
                << read_text(fs::path(dir_) / "agent.log.txt") << "--- page ---\n"
                << read_text(fs::path(dir_) / "page.log");
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void open_page(const std::string& variant = "") {
    std::vector<std::string> argv{"node", kViewScript, viewer_url_};
    if (!variant.empty()) argv.push_back(variant);
    page_ = std::make_unique<Process>(argv,
                                      std::map<std::string, std::string>{}, fs::path(dir_) / "page.log", true);
    auto ready = page_->read_line(60s);
    ASSERT_TRUE(ready && json::parse(*ready, nullptr, false).value("t", "") == "ready")
        << ready.value_or("(nothing)") << read_text(page_->log());
  }

  json probe(const std::vector<tp::Area>& areas = {}) {
    json request = {{"t", "probe"}, {"areas", json::array()}};
    for (const auto& a : areas) request["areas"].push_back(area_json(a));
    if (!page_->write_line(request.dump())) return json::object();
    auto line = page_->read_line(20s);
    if (!line) return json::object();
    json reply = json::parse(*line, nullptr, false);
    return reply.is_object() ? reply : json::object();
  }

  // Polls the page until `ok` holds for a probe; returns the last probe.
  template <class Pred>
  json probe_until(Pred ok, std::chrono::seconds timeout, const std::vector<tp::Area>& areas = {}) {
    auto until = std::chrono::steady_clock::now() + timeout;
    json last;
    do {
      last = probe(areas);
      if (ok(last)) return last;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < until);
    return last;
  }

  // The counter shown in the decoded picture, from the probe of counter_areas().
  static std::optional<std::uint16_t> read_counter(const json& colours, std::size_t first) {
    std::uint16_t code = 0;
    for (int i = 0; i < tp::kCounterBits; ++i) {
      const json& c = colours.at(first + std::size_t(i));
      if (!c.is_array()) return std::nullopt;
      const int level = (c[0].get<int>() + c[1].get<int>() + c[2].get<int>()) / 3;
      if (level > 90 && level < 165) return std::nullopt;  // neither black nor white
      code = std::uint16_t(code << 1 | (level >= 165 ? 1 : 0));
    }
    return tp::from_gray(code);
  }

  static inline const std::string kViewScript = std::string(KELVO_SOURCE_DIR) + "/tests/agent/e2e_video/view.mjs";

  std::string dir_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<tp::Painter> painter_;
  LocalAgentStack stack_;
  Process* service_ = nullptr;
  Process* agent_ = nullptr;
  std::unique_ptr<Process> page_;
  std::string viewer_url_;
};

TEST_F(ViewerEndToEnd, ChannelsOpenAndLeavingEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_page());
  json p = probe_until(
      [](const json& p) {
        const json ch = p.value("channels", json::object());
        return p.value("connection", "") == "connected" && ch.value("video", "") == "open" &&
               ch.value("control", "") == "open";
      },
      60s);
  EXPECT_EQ(p.value("connection", ""), "connected") << p.dump();
  const json channels = p.value("channels", json::object());
  EXPECT_EQ(channels.value("video", ""), "open") << p.dump();
  EXPECT_EQ(channels.value("control", ""), "open") << p.dump();
  EXPECT_FALSE(channels.contains("input")) << "the viewer was granted no control: " << p.dump();
  EXPECT_TRUE(channels.contains("files")) << "the stand-in grants its page the files: " << p.dump();

  const std::string session = line_after(service_->output(), "session ").substr(0, 32);
  ASSERT_EQ(session.size(), 32u) << service_->output();
  page_->stop(10s);
  EXPECT_TRUE(service_->wait_output("session " + session + ": viewer left", 10s)) << service_->output();
  EXPECT_TRUE(agent_->wait_output("peer gone: " + session, 10s)) << agent_->output();
}

TEST_F(ViewerEndToEnd, DecodedPictureShowsThePatchesAndFramesKeepComing) {
  ASSERT_NO_FATAL_FAILURE(open_page());
  std::vector<tp::Area> areas;
  const auto patches = tp::patches();
  for (const auto& patch : patches) areas.push_back(tp::inner(patch.area));
  const std::size_t counter_first = areas.size();
  for (int i = 0; i < tp::kCounterBits; ++i) areas.push_back(tp::inner(tp::counter_block(i)));

  json p = probe_until([](const json& p) { return p.value("framesPainted", 0) >= 5; }, 90s, areas);
  ASSERT_GE(p.value("framesPainted", 0), 5) << p.dump();
  EXPECT_EQ(p.value("path", ""), "datachannel") << p.dump();
  EXPECT_EQ(p.value("decodeErrors", -1), 0) << p.dump();
  EXPECT_GE(p.value("width", 0), 320) << p.dump();

  // Let the picture settle on a keyframe's quality, then compare colours.
  std::this_thread::sleep_for(2s);
  p = probe(areas);
  ASSERT_TRUE(p.contains("colours")) << p.dump();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const json& c = p["colours"][i];
    ASSERT_TRUE(c.is_array()) << p.dump();
    const int want[3] = {patches[i].r, patches[i].g, patches[i].b};
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(c[k].get<int>(), want[k], 45) << "patch " << i << " channel " << k << ": " << c.dump();
  }

  // Frames keep coming and the counter in the picture moves on.
  const auto first_counter = read_counter(p["colours"], counter_first);
  const int first_frames = p.value("framesDecoded", 0);
  std::this_thread::sleep_for(3s);
  json q = probe(areas);
  const auto second_counter = read_counter(q["colours"], counter_first);
  EXPECT_GE(q.value("framesDecoded", 0) - first_frames, 10) << q.dump();
  ASSERT_TRUE(first_counter && second_counter) << p.dump() << q.dump();
  const int advanced = std::uint16_t(*second_counter - *first_counter);
  // About 90 in 3 s; a loaded machine may show the first picture late, but
  // a jump of many seconds means the counter was misread.
  EXPECT_GE(advanced, 30) << "3 s of a 30 fps counter, shown " << *first_counter << " then " << *second_counter;
  EXPECT_LE(advanced, 450) << *first_counter << " then " << *second_counter;
}

// What the viewer sees in the page: the readout while the picture comes,
// "frozen" when it stops, "reconnecting" while the computer is away, and the
// picture again when it comes back, without reloading the page.
TEST_F(ViewerEndToEnd, PageShowsFrozenThenReconnectsToTheRestartedAgent) {
  ASSERT_NO_FATAL_FAILURE(open_page());
  json p = probe_until([](const json& p) { return p.value("state", "") == "viewing" &&
                                                  p.value("/readout/fps"_json_pointer, 0.0) > 0; }, 90s);
  ASSERT_EQ(p.value("state", ""), "viewing") << p.dump();
  EXPECT_EQ(p.value("shown", ""), "Viewing") << p.dump();
  std::this_thread::sleep_for(2s);
  p = probe();
  EXPECT_GT(p.value("/readout/fps"_json_pointer, 0.0), 10.0) << "the test picture runs at 30 fps: " << p.dump();
  EXPECT_GT(p.value("/readout/kbps"_json_pointer, 0), 0) << p.dump();
  EXPECT_EQ(p.value("/readout/transport"_json_pointer, ""), "data channel") << p.dump();

  // A stopped agent sends nothing more: the picture freezes.
  ASSERT_EQ(kill(stack_.agent().pid(), SIGSTOP), 0);
  p = probe_until([](const json& p) { return p.value("state", "") == "frozen"; }, 10s);
  EXPECT_EQ(p.value("state", ""), "frozen") << p.dump();
  EXPECT_EQ(p.value("shown", ""), "Picture frozen") << p.dump();

  // Gone for good: the service tells the page, which keeps trying.
  stack_.kill_agent();
  agent_ = nullptr;
  p = probe_until([](const json& p) { return p.value("state", "") == "reconnecting"; }, 15s);
  EXPECT_EQ(p.value("state", ""), "reconnecting") << p.dump();
  const int painted_before = p.value("framesPainted", 0);

  ASSERT_EQ(stack_.restart_agent(), "");
  agent_ = &stack_.agent();
  p = probe_until([&](const json& p) { return p.value("state", "") == "viewing" &&
                                              p.value("framesPainted", 0) > painted_before + 10; }, 90s);
  EXPECT_EQ(p.value("state", ""), "viewing") << p.dump();
  EXPECT_GT(p.value("framesPainted", 0), painted_before + 10) << p.dump();
  EXPECT_EQ(p.value("decodeErrors", -1), 0) << p.dump();

  const fs::path shot = fs::path(dir_) / "page.png";
  ASSERT_TRUE(page_->write_line(json{{"t", "screenshot"}, {"path", shot.string()}}.dump()));
  auto line = page_->read_line(30s);
  ASSERT_TRUE(line && json::parse(*line, nullptr, false).value("ok", false)) << line.value_or("(nothing)");
  EXPECT_GT(fs::file_size(shot), 10'000u) << "a picture, not an empty page";
}

TEST_F(ViewerEndToEnd, PageWithoutWebCodecsSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(open_page("no-webcodecs"));
  json p = probe_until([](const json& p) { return p.value("state", "") == "failed"; }, 90s);
  EXPECT_EQ(p.value("state", ""), "failed") << p.dump();
  EXPECT_NE(p.value("reason", "").find("WebCodecs"), std::string::npos) << p.dump();
}

}  // namespace
}  // namespace kelvo::test
