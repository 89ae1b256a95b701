// The real `tq-agent run` on an Xvfb display that shows the test picture, a
// session admitted through the service double, and the native webrtcbin
// viewer answering it as a browser would (its lines relayed through the
// double): the viewer takes the High-profile track, so RTP is selected and
// the decoded pictures show the screen's colours; a picture-loss request
// from the viewer is answered with a keyframe once the keyframe gap allows;
// with TQ_SCTP_VIDEO the offer carries no track and the same pictures come
// over the "video" data channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/support/process/line_child.h"
#include "tests/support/xvfb/xvfb_server.h"
#include "tools/test_picture/test_picture.h"

namespace kelvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace tp = kelvo::test_picture;

// The viewer reports the average colour of the middle half of each cell of
// a 4 × 2 grid over the picture, row by row.
constexpr int kGridColumns = 4;
constexpr int kGridRows = 2;
// Per channel, after 4:2:0 encoding and back. Tight enough that a decoder
// guessing the wrong colour space (BT.709 for this HD screen) fails it: the
// red patch would read (248,49,30).
constexpr int kColourTolerance = 12;

// True when the sampled middle of every top-row cell lies inside the test
// picture's patch of the same column, so the top row reads the patches.
bool top_row_reads_the_patches() {
  const auto patches = tp::patches();
  for (int col = 0; col < kGridColumns; ++col) {
    const double w = 1.0 / kGridColumns, h = 1.0 / kGridRows;
    const double x0 = col * w + w / 4, x1 = (col + 1) * w - w / 4;
    const double y0 = h / 4, y1 = h - h / 4;
    const tp::Area& a = patches[size_t(col)].area;
    if (x0 < a.x || x1 > a.x + a.w || y0 < a.y || y1 > a.y + a.h) return false;
  }
  return true;
}

// One decoded picture as the viewer reported it.
struct Picture {
  std::string path;  // "rtp" or "channel"
  uint64_t n = 0;
  int width = 0, height = 0;
  std::vector<std::array<int, 3>> cells;  // kGridColumns × kGridRows, row by row
};

// Empty when the top row shows the four patches, else what differs.
std::string top_row_mismatch(const Picture& p) {
  if (p.cells.size() != size_t(kGridColumns * kGridRows)) return "the picture has no full grid";
  const auto patches = tp::patches();
  std::ostringstream out;
  for (int col = 0; col < kGridColumns; ++col) {
    const auto& c = p.cells[size_t(col)];
    const auto& want = patches[size_t(col)];
    const int wanted[3] = {want.r, want.g, want.b};
    for (int k = 0; k < 3; ++k) {
      if (std::abs(c[size_t(k)] - wanted[k]) > kColourTolerance) {
        out << "patch " << col << " reads (" << c[0] << "," << c[1] << "," << c[2] << "), wanted (" << wanted[0] << ","
            << wanted[1] << "," << wanted[2] << "); ";
        break;
      }
    }
  }
  return out.str();
}

// The lower row covers the moving counter and bar: it changes from picture
// to picture while the screen is live.
std::vector<std::array<int, 3>> lower_row(const Picture& p) {
  if (p.cells.size() != size_t(kGridColumns * kGridRows)) return {};
  return {p.cells.begin() + kGridColumns, p.cells.end()};
}

// kelvo-native-viewer as a child process: offer and candidates in, answer,
// candidates and events out, one JSON object a line. Its signalling lines go
// to `signal` (the agent, through the double) from a reader thread.
class NativeViewer {
 public:
  using Signal = std::function<void(json)>;

  explicit NativeViewer(Signal signal) : signal_(std::move(signal)) {
    // A jitter buffer of 400 ms leaves a loaded machine time to repair losses.
    child_ = std::make_unique<LineChild>(
        std::vector<std::string>{KELVO_NATIVE_VIEWER, "--address", kLinkAddress, "--latency", "400"});
    if (child_->started()) reader_ = std::thread([this] { read_all(); });
  }
  ~NativeViewer() { stop(); }
  NativeViewer(const NativeViewer&) = delete;
  NativeViewer& operator=(const NativeViewer&) = delete;

  bool started() const { return child_ && child_->started(); }

  void offer(const std::string& sdp) { write({{"kind", "offer"}, {"sdp", sdp}}); }
  void add_candidate(const json& candidate) { write({{"kind", "ice"}, {"candidate", candidate}}); }
  void pli() { write({{"cmd", "pli"}}); }

  // Asks the viewer to quit and waits for it; its exit status (-1 when it
  // did not end). Nothing reaches `signal` afterwards.
  int stop() {
    int status = -1;
    {
      std::lock_guard lock(write_mu_);
      if (stopped_) return status;
      stopped_ = true;
      if (child_) {
        (void)child_->write_line(json{{"cmd", "quit"}}.dump());
        child_->close_stdin();
      }
    }
    if (child_) status = child_->wait_exit(10s);
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    child_.reset();
    return status;
  }

  std::vector<Picture> pictures(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<Picture> out;
    for (const auto& p : pictures_)
      if (p.path == path) out.push_back(p);
    return out;
  }
  size_t count(const std::string& path) { return pictures(path).size(); }
  bool wait_pictures(const std::string& path, size_t n, std::chrono::milliseconds limit) {
    return wait([&] { return count_locked(path) >= n; }, limit);
  }
  bool wait_event(const std::string& event, std::chrono::milliseconds limit) {
    return wait(
        [&] {
          for (const auto& e : events_)
            if (e.value("event", "") == event) return true;
          return false;
        },
        limit);
  }
  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.value("event", "") == "error") out.push_back(e.value("message", ""));
    return out;
  }
  std::string describe() {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    out << pictures_.size() << " pictures; events:";
    for (const auto& e : events_) out << " " << e.dump();
    return out.str();
  }

 private:
  void write(const json& line) {
    std::lock_guard lock(write_mu_);
    if (!stopped_ && child_) (void)child_->write_line(line.dump());
  }

  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  size_t count_locked(const std::string& path) const {
    size_t n = 0;
    for (const auto& p : pictures_) n += p.path == path;
    return n;
  }

  void read_all() {
    std::string line;
    for (;;) {
      auto r = child_->read_line(line, 200ms);
      if (r == LineChild::Read::End) return;
      if (r == LineChild::Read::Timeout) {
        if (stop_reading_) return;
        continue;
      }
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) {
        record_event({{"event", "error"}, {"message", "not a JSON object: " + line}});
        continue;
      }
      if (j.contains("kind")) {
        // Signalling: to the agent, as the service would relay it.
        if (!stop_reading_) signal_(std::move(j));
        continue;
      }
      if (j.value("event", "") == "frame") {
        Picture p;
        p.path = j.value("path", "");
        p.n = j.value("n", uint64_t{0});
        p.width = j.value("width", 0);
        p.height = j.value("height", 0);
        if (j.contains("rgb") && j["rgb"].is_array())
          for (const auto& c : j["rgb"])
            p.cells.push_back({c.at(0).get<int>(), c.at(1).get<int>(), c.at(2).get<int>()});
        {
          std::lock_guard lock(mu_);
          pictures_.push_back(std::move(p));
        }
        cv_.notify_all();
        continue;
      }
      if (j.value("event", "") == "error") std::cerr << "[viewer] " << j.dump() << "\n";
      record_event(std::move(j));
    }
  }
  void record_event(json e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  Signal signal_;
  std::unique_ptr<LineChild> child_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  std::mutex write_mu_;  // the child's input, stopped_
  bool stopped_ = false;
  std::mutex mu_;  // pictures_, events_
  std::condition_variable cv_;
  std::vector<Picture> pictures_;
  std::vector<json> events_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One "keyframe [...]" line of the encode loop.
struct KeyframeLine {
  size_t index = 0;  // its line in the agent's output
  std::string reason;
  double since_last_s = 0;
  uint64_t budget_ms = 0;
};

std::vector<KeyframeLine> keyframe_lines(const std::vector<std::string>& lines) {
  static const std::regex pattern(R"(keyframe \[(\w+)\] at frame \d+ \(([0-9.]+)s since last; .* budget (\d+)ms at )");
  std::vector<KeyframeLine> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_search(lines[i], m, pattern)) continue;
    out.push_back({i, m[1].str(), std::stod(m[2].str()), std::stoull(m[3].str())});
  }
  return out;
}

// Lines at or after `from` that contain `needle`, by index.
std::vector<size_t> find_lines(const std::vector<std::string>& lines, const std::string& needle, size_t from = 0) {
  std::vector<size_t> out;
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) out.push_back(i);
  return out;
}

class NativeViewerEndToEnd : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(access(KELVO_NATIVE_VIEWER, X_OK), 0) << KELVO_NATIVE_VIEWER << " is not built";
    ASSERT_TRUE(std::filesystem::exists(agent_binary())) << "tq-agent is not built";
    ASSERT_TRUE(top_row_reads_the_patches()) << "the viewer's grid no longer samples the test picture's patches";
    std::string why;
    xvfb_ = XvfbServer::start(1280, 720, &why);
    ASSERT_TRUE(xvfb_) << why;
    painter_ = tp::Painter::start(xvfb_->display_name(), 30, {}, &why);
    ASSERT_TRUE(painter_) << why;
  }

  void TearDown() override {
    detach("s1");
    if (viewer_) {
      EXPECT_EQ(viewer_->stop(), 0) << "the viewer did not quit cleanly";
    }
    viewer_.reset();
    SessionFixture::TearDown();
    painter_.reset();
    xvfb_.reset();
  }

  // The agent with `env`, one viewing session "s1" and the native viewer
  // answering its offer; returns the offer's SDP.
  std::string start_session(AgentProcess::Env env = {}) {
    env["DISPLAY"] = xvfb_->display_name();
    start_agent(env);
    if (HasFatalFailure()) return {};
    incoming("s1", {"view", "control", "unattended"});
    auto offer = wait_offer("s1", 20s);
    EXPECT_TRUE(offer) << agent_->output();
    if (!offer) return {};
    viewer_ = std::make_shared<NativeViewer>([this](json data) { signal_agent("s1", std::move(data)); });
    EXPECT_TRUE(viewer_->started());
    const std::string sdp = offer->value("sdp", "");
    viewer_->offer(sdp);
    std::weak_ptr<NativeViewer> weak = viewer_;
    attach("s1", [weak](const json& candidate) {
      if (auto v = weak.lock()) v->add_candidate(candidate);
    });
    return sdp;
  }

  // After the picture settles on the path, the newest picture shows the four
  // patches; then in the next 3 s at least ten more arrive, all showing the
  // patches, and the moving part of the screen changes between them.
  void expect_live_patches(const std::string& path) {
    ASSERT_TRUE(viewer_->wait_pictures(path, 5, 30s)) << viewer_->describe() << agent_->output();
    // Let the first keyframe's quality settle.
    std::this_thread::sleep_for(2s);
    auto settled = viewer_->pictures(path);
    ASSERT_FALSE(settled.empty());
    EXPECT_EQ(top_row_mismatch(settled.back()), "");
    EXPECT_GE(settled.back().width, 320);
    EXPECT_GE(settled.back().height, 180);

    const size_t before = settled.size();
    std::this_thread::sleep_for(3s);
    auto later = viewer_->pictures(path);
    ASSERT_GE(later.size(), before + 10) << "frames stopped coming: " << viewer_->describe();
    std::set<std::vector<std::array<int, 3>>> lower_rows;
    size_t mismatched = 0;
    std::string first_mismatch;
    for (size_t i = before; i < later.size(); ++i) {
      lower_rows.insert(lower_row(later[i]));
      std::string why = top_row_mismatch(later[i]);
      if (!why.empty() && mismatched++ == 0) first_mismatch = why;
    }
    EXPECT_EQ(mismatched, 0u) << first_mismatch;
    EXPECT_GE(lower_rows.size(), 2u) << "the pictures do not follow the moving counter";
  }

  // Until the agent's output holds at least `n` lines containing `needle`.
  bool wait_count(const std::string& needle, size_t n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (agent_->count_contains(needle) < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<tp::Painter> painter_;
  std::shared_ptr<NativeViewer> viewer_;
};

// The viewer takes the High-profile track: the first keyframe written to
// the bound track selects RTP, the data-channel forwarder steps aside, and
// the screen arrives as RTP pictures in its colours, frame after frame.
TEST_F(NativeViewerEndToEnd, HighProfileTrackIsSelectedAndShowsTheScreen) {
  const std::string offer = start_session();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(offer.find("m=video"), std::string::npos) << offer;
  ASSERT_TRUE(
      agent_->wait_contains("answer accepted High-profile H.264 packetization-mode=1; probing RTP binding", 20s))
      << agent_->output();
  ASSERT_TRUE(agent_->wait_contains("session s1: complete first RTP keyframe accepted; RTP video selected", 30s))
      << agent_->output() << viewer_->describe();
  EXPECT_TRUE(agent_->wait_contains("session s1: video forwarder ended (RTP selected)", 10s)) << agent_->output();
  EXPECT_TRUE(viewer_->wait_event("connected", 5s)) << viewer_->describe();
  ASSERT_NO_FATAL_FAILURE(expect_live_patches("rtp"));
  EXPECT_EQ(viewer_->count("channel"), 0u);
  EXPECT_EQ(agent_->count_contains("RTP video forwarder ended"), 0u) << agent_->output();
  EXPECT_TRUE(viewer_->errors().empty()) << viewer_->describe();
}

// Picture-loss requests from the viewer, the first two a second apart and
// right after the join keyframe: one "requested" keyframe answers both, and
// only once the keyframe gap (at least 4 s) has passed since the last
// keyframe. The picture goes on decoding after it.
TEST_F(NativeViewerEndToEnd, PictureLossRequestYieldsOneKeyframeAfterTheGap) {
  start_session();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(agent_->wait_contains("session s1: complete first RTP keyframe accepted; RTP video selected", 30s))
      << agent_->output() << viewer_->describe();
  ASSERT_TRUE(viewer_->wait_pictures("rtp", 1, 20s)) << viewer_->describe() << agent_->output();

  const std::string queued = "session s1: RTCP PLI/FIR — keyframe queued";
  const size_t queued_before = agent_->count_contains(queued);
  const size_t requested_before = agent_->count_contains("keyframe [requested]");
  viewer_->pli();
  ASSERT_TRUE(wait_count(queued, queued_before + 1, 10s)) << "the viewer's PLI did not reach the agent\n"
                                                          << agent_->output();
  std::this_thread::sleep_for(1s);
  viewer_->pli();

  ASSERT_TRUE(wait_count("keyframe [requested]", requested_before + 1, 20s)) << agent_->output();
  auto lines = lines_of(agent_->output());
  std::vector<KeyframeLine> requested;
  for (const auto& k : keyframe_lines(lines))
    if (k.reason == "requested") requested.push_back(k);
  ASSERT_GT(requested.size(), requested_before) << agent_->output();
  for (const auto& k : requested) {
    // Never inside the gap: the request waited for it (the log rounds to 0.1 s).
    EXPECT_GE(k.budget_ms, 4000u) << lines[k.index];
    EXPECT_GE(k.since_last_s + 0.05, double(k.budget_ms) / 1000.0) << lines[k.index];
  }
  const KeyframeLine answer = requested[requested_before];

  // The keyframe reaches the viewer: pictures go on decoding in the screen's colours.
  const size_t seen = viewer_->count("rtp");
  ASSERT_TRUE(viewer_->wait_pictures("rtp", seen + 10, 10s)) << viewer_->describe();
  EXPECT_EQ(top_row_mismatch(viewer_->pictures("rtp").back()), "");

  // Both requests were queued before that keyframe was forced: they are
  // answered together. Wait past another gap; a further "requested"
  // keyframe may come only from a request made after the answer (the
  // viewer's own loss recovery, or the forwarder's resynchronisation).
  const auto pli_lines = find_lines(lines, queued);
  ASSERT_GE(pli_lines.size(), queued_before + 2) << "the second PLI did not reach the agent\n" << agent_->output();
  if (pli_lines[queued_before + 1] > answer.index) {
    std::cout << "note: the first request was answered before the second arrived; nothing to coalesce\n";
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(answer.budget_ms + 1500));
  lines = lines_of(agent_->output());
  size_t later_requested = 0;
  for (const auto& k : keyframe_lines(lines))
    if (k.reason == "requested" && k.index > answer.index) ++later_requested;
  const size_t later_requests =
      find_lines(lines, queued, answer.index + 1).size() +
      find_lines(lines, "RTP forwarder lagged", answer.index + 1).size() +
      find_lines(lines, "queued RTP frames; waiting for a fresh keyframe", answer.index + 1).size() +
      find_lines(lines, "RTP write failed", answer.index + 1).size();
  EXPECT_LE(later_requested, later_requests) << agent_->output();
}

// With TQ_SCTP_VIDEO=1 the agent offers no RTP track: the viewer gets no
// track, and the screen arrives as chunked access units on the "video"
// data channel, decoded in its colours, frame after frame.
TEST_F(NativeViewerEndToEnd, SctpVideoSwitchSendsTheScreenOnTheVideoChannel) {
  const std::string offer = start_session({{"TQ_SCTP_VIDEO", "1"}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(offer.find("m=video"), std::string::npos) << offer;
  EXPECT_NE(offer.find("m=application"), std::string::npos) << offer;
  ASSERT_TRUE(agent_->wait_contains("session s1: video channel open", 30s)) << agent_->output() << viewer_->describe();
  ASSERT_NO_FATAL_FAILURE(expect_live_patches("channel"));
  EXPECT_TRUE(agent_->wait_contains("session s1: first keyframe", 5s)) << agent_->output();
  EXPECT_EQ(viewer_->count("rtp"), 0u);
  EXPECT_EQ(agent_->count_contains("RTP video forwarder started"), 0u) << agent_->output();
  bool video_channel = false;
  for (const auto& e : viewer_->events())
    if (e.value("event", "") == "channel" && e.value("label", "") == "video") video_channel = true;
  EXPECT_TRUE(video_channel) << viewer_->describe();
  EXPECT_TRUE(viewer_->errors().empty()) << viewer_->describe();
}

}  // namespace
}  // namespace kelvo::test
