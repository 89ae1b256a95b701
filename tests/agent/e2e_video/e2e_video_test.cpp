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
#include "tests/support/xvfb/xvfb_server.h"
#include "tools/test_picture/test_picture.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
namespace tp = kelvo::test_picture;
using json = nlohmann::json;
using namespace nlohmann::literals;
using namespace std::chrono_literals;

// The whole test runs in a network namespace of its own: loopback plus one
// veth address, since the agent gathers ICE candidates on non-loopback
// addresses only. Entered before main(), while the process has one thread
// (a namespace is per thread); every child inherits it.
std::string enter_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed (the test runs as root)";
  // Fixed commands, no outside input.
  if (std::system("ip link set lo up") != 0) return "ip link set lo up failed";
  if (std::system("ip link add kelvo-vw0 type veth peer name kelvo-vw1") != 0) return "veth pair not created";
  if (std::system("ip addr add 10.78.0.1/24 dev kelvo-vw0 && ip link set kelvo-vw0 up && ip link set kelvo-vw1 up") != 0)
    return "veth address not set";
  return {};
}
const std::string& namespace_error() {
  static const std::string error = enter_namespace();
  return error;
}
[[maybe_unused]] const bool kEntered = (namespace_error(), true);

// Writes to a child that has gone must fail, not end the test.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A program in its own process group with its output in a log file, or with
// pipes to its standard input and output (standard error still to the log).
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path log, bool pipes = false)
      : log_(std::move(log)) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = open("/dev/null", O_RDONLY);
      dup2(pipes ? in[0] : null, STDIN_FILENO);
      dup2(pipes ? out[1] : fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pipes) {
      close(in[0]);
      close(out[1]);
      stdin_ = in[1];
      stdout_ = out[0];
    }
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const fs::path& log() const { return log_; }
  std::string output() const { return read_text(log_); }

  // Waits until the log holds `text`.
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  bool write_line(const std::string& line) {
    std::string buf = line + "\n";
    for (size_t off = 0; off < buf.size();) {
      ssize_t n = write(stdin_, buf.data() + off, buf.size() - off);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, size_t(n));
    }
  }

  // Closes its input, gives it `grace` to end, then ends its group.
  void stop(std::chrono::milliseconds grace = 3000ms) {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      if (!exited_within(grace)) {
        kill(-pid_, SIGTERM);
        if (!exited_within(2000ms)) {
          kill(-pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
        }
      }
      kill(-pid_, SIGKILL);  // whatever it started
      pid_ = -1;
    }
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

 private:
  bool exited_within(std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    do {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  fs::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
};

std::string line_after(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

json area_json(const tp::Area& a) { return json::array({a.x, a.y, a.w, a.h}); }

class ViewerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(namespace_error(), "");
    ASSERT_TRUE(fs::exists(agent_binary())) << "tq-agent is not built";
    ASSERT_TRUE(fs::exists(kService)) << "kelvo-local-service is not built";
    dir_ = make_temp_dir("kelvo-e2e-video-");

    std::string why;
    xvfb_ = XvfbServer::start(1280, 720, &why);
    ASSERT_TRUE(xvfb_) << why;
    ASSERT_TRUE(xvfb_->set_monitor("main", 0, 0, 1280, 720, true));
    painter_ = tp::Painter::start(xvfb_->display_name(), 30, {}, &why);
    ASSERT_TRUE(painter_) << why;

    const std::string password = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
    service_ = std::make_unique<Process>(std::vector<std::string>{kService},
                                         std::map<std::string, std::string>{{"KELVO_LOCAL_PASSWORD", password}},
                                         fs::path(dir_) / "service.log");
    ASSERT_TRUE(service_->wait_output("viewer http", 10s)) << service_->output();
    const std::string out = service_->output();
    service_url_ = line_after(out, "service ");
    viewer_url_ = line_after(out, "viewer ");
    ASSERT_FALSE(service_url_.empty()) << out;
    ASSERT_FALSE(viewer_url_.empty()) << out;

    ChildOptions enroll;
    enroll.env["APPDATA"] = dir_;
    enroll.stdin_text = password + "\n";
    ChildResult r = run_child({agent_binary(), "enroll", "--server", service_url_, "--email", "e2e@localhost", "--name",
                               "E2E PC", "--password-stdin"},
                              enroll);
    ASSERT_TRUE(r.exited() && r.exit_code == 0) << r.out << r.err;

    ASSERT_NO_FATAL_FAILURE(start_agent(1));
  }

  // Starts `tq-agent run` and waits until the service has seen it come
  // online for the n-th time.
  void start_agent(int nth) {
    agent_ = std::make_unique<Process>(
        std::vector<std::string>{agent_binary(), "run"},
        std::map<std::string, std::string>{{"APPDATA", dir_}, {"TQ_NO_PORTMAP", "1"}, {"NO_COLOR", "1"}},
        fs::path(dir_) / "agent.log.txt");
    auto until = std::chrono::steady_clock::now() + 20s;
    while (online_count() < nth && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_GE(online_count(), nth) << service_->output() << agent_->output();
  }

  int online_count() const {
    const std::string out = service_->output();
    int n = 0;
    for (auto at = out.find("agent online: E2E PC"); at != std::string::npos; at = out.find("agent online: E2E PC", at + 1))
      ++n;
    return n;
  }

  void TearDown() override {
    page_.reset();
    agent_.reset();
    service_.reset();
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

  static inline const std::string kService = std::string(KELVO_BINARY_DIR) + "/tools/local_service/kelvo-local-service";
  static inline const std::string kViewScript = std::string(KELVO_SOURCE_DIR) + "/tests/agent/e2e_video/view.mjs";

  std::string dir_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<tp::Painter> painter_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<Process> agent_;
  std::unique_ptr<Process> page_;
  std::string service_url_;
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
  EXPECT_FALSE(channels.contains("files")) << p.dump();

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
  ASSERT_EQ(kill(agent_->pid(), SIGSTOP), 0);
  p = probe_until([](const json& p) { return p.value("state", "") == "frozen"; }, 10s);
  EXPECT_EQ(p.value("state", ""), "frozen") << p.dump();
  EXPECT_EQ(p.value("shown", ""), "Picture frozen") << p.dump();

  // Gone for good: the service tells the page, which keeps trying.
  kill(-agent_->pid(), SIGKILL);
  agent_.reset();
  p = probe_until([](const json& p) { return p.value("state", "") == "reconnecting"; }, 15s);
  EXPECT_EQ(p.value("state", ""), "reconnecting") << p.dump();
  const int painted_before = p.value("framesPainted", 0);

  ASSERT_NO_FATAL_FAILURE(start_agent(2));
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
