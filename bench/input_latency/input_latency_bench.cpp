// Input latency on Xvfb. From a pointer move sent on an engine "input"
// channel over loopback (the agent's own channel handler, parser and
// injector thread on the other side) to the X server having applied it: an
// X client on the same server stamps each MotionNotify on the same
// monotonic clock. Reports the median and 99th percentile. Also the parser
// alone, and one event through the XTest sink followed by XSync.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/display_inventory.h"
#include "agent/input/injector_services.h"
#include "agent/input/input_injector.h"
#include "agent/input/input_message.h"
#include "agent/webrtc_peer/input_channel.h"
#include "platform/input.h"
#include "rtc/peer_connection.h"
#include "tests/support/runtime/engine_runtime.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720;

test::XvfbServer* server() {
  static std::unique_ptr<test::XvfbServer> s = [] {
    auto started = test::XvfbServer::start(kWidth, kHeight);
    if (started) started->set_monitor("main", 0, 0, kWidth, kHeight, true);
    return started;
  }();
  return s.get();
}

// Stamps every pointer motion the server reports on the root window.
class MotionWatch {
 public:
  MotionWatch() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    XSelectInput(dpy_, DefaultRootWindow(dpy_), PointerMotionMask);
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~MotionWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Waits for a motion to (x, y); its arrival time, or nothing.
  std::optional<Clock::time_point> wait_for(int x, int y, std::chrono::milliseconds limit = 2s) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, limit, [&] {
      for (auto& [px, py, t] : seen_) {
        if (px == x && py == y) at = t;
      }
      return at.has_value();
    });
    seen_.clear();
    return at;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      if (XPending(dpy_) == 0) ::poll(&pfd, 1, 20);
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        auto now = Clock::now();
        if (ev.type != MotionNotify) continue;
        std::lock_guard lock(mu_);
        seen_.push_back({ev.xmotion.x_root, ev.xmotion.y_root, now});
        cv_.notify_all();
      }
    }
  }

  struct Seen {
    int x, y;
    Clock::time_point at;
  };
  Display* dpy_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

void report_percentiles(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The x pixel a fraction of the only monitor lands on.
int pixel_x(double fraction) {
  auto a = map_to_virtual_desktop(fraction, 0.5, RectF{0, 0, kWidth, kHeight}, RectF{0, 0, kWidth, kHeight});
  return int(std::round(a->x * double(kWidth - 1) / 65535.0));
}

void BM_ChannelToServer(benchmark::State& state) {
  if (!server()) return state.SkipWithError("Xvfb did not start");
  DisplayInventory inventory{platform::screen_capture_layer(), platform::display_config()};
  inventory.init();
  MotionWatch watch;
  if (!watch.ok()) return state.SkipWithError("no X connection");

  auto env = std::make_shared<InjectorEnv>(production_injector_env(nullptr));
  env->monitor_rect = [&inventory](size_t i) { return inventory.monitor_rect(i); };
  env->virtual_desktop_rect = [&inventory] { return inventory.virtual_desktop_rect(); };
  auto services = std::make_shared<InjectorServices>(env);

  test::EngineRuntime rt;
  rtc::Config a, b;
  a.local_addresses = b.local_addresses = {"127.0.0.1"};
  b.sctp_port = 5001;
  b.accept_remote_channels = true;
  auto agent = *rtc::PeerConnection::create(a, rt.executor());
  auto viewer = *rtc::PeerConnection::create(b, rt.executor());
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<rtc::DataChannel> viewer_channel;
  bool open = false;
  viewer->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) {
    ch->on_open([&] {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    });
    std::lock_guard lock(mu);
    viewer_channel = ch;
    cv.notify_all();
  });
  auto channel = *agent->create_data_channel("input");
  wire_input_channel(*channel, InputMessageSink{services, start_input_injector(*services, 0), true, false});
  auto forward = [](std::weak_ptr<rtc::PeerConnection> to) {
    return [to](std::optional<rtc::CandidateInit> c) -> awaitable<void> {
      auto p = to.lock();
      rtc::CandidateInit init = c ? *c : rtc::CandidateInit{};
      if (p) (void)co_await p->add_remote_candidate(std::move(init));
    };
  };
  agent->on_local_candidate(forward(viewer));
  viewer->on_local_candidate(forward(agent));
  auto offer = rt.run(agent->create_offer());
  (void)rt.run(viewer->set_remote_description(*offer));
  auto answer = rt.run(viewer->create_answer());
  (void)rt.run(agent->set_remote_description(*answer));
  (void)rt.run(agent->set_local_description(*offer));
  (void)rt.run(viewer->set_local_description(*answer));
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return viewer_channel && (open || viewer_channel->state() == rtc::ChannelState::Open); })) {
      state.SkipWithError("the input channel did not open");
      return;
    }
  }

  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    // Alternate between two places so every move is a motion.
    const double x = (i++ % 2) ? 0.25 : 0.75;
    const std::string text = R"({"type":"mouse","action":"move","x":)" + std::to_string(x) + R"(,"y":0.5})";
    auto sent = Clock::now();
    if (!viewer_channel->send_text(text).ok()) return state.SkipWithError("send failed");
    auto seen = watch.wait_for(pixel_x(x), kHeight / 2);
    if (!seen) return state.SkipWithError("the move never reached the X server");
    us.push_back(std::chrono::duration<double, std::micro>(*seen - sent).count());
  }
  report_percentiles(state, std::move(us));
  (void)rt.run(viewer->close());
  (void)rt.run(agent->close());
}
BENCHMARK(BM_ChannelToServer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// What every pointer and wheel message asks of the display inventory: the
// monitor's rectangle and the virtual desktop, as they are now.
void BM_DisplayLookups(benchmark::State& state) {
  if (!server()) return state.SkipWithError("Xvfb did not start");
  DisplayInventory inventory{platform::screen_capture_layer(), platform::display_config()};
  inventory.init();
  for (auto _ : state) {
    benchmark::DoNotOptimize(inventory.monitor_rect(0));
    benchmark::DoNotOptimize(inventory.virtual_desktop_rect());
  }
}
BENCHMARK(BM_DisplayLookups)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParseInputMessage(benchmark::State& state) {
  const std::string text = R"({"type":"mouse","action":"move","button":0,"x":0.4312,"y":0.7781})";
  std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(parse_input_message(bytes, true, true));
}
BENCHMARK(BM_ParseInputMessage);

void BM_OneEventWithXSync(benchmark::State& state) {
  if (!server()) return state.SkipWithError("Xvfb did not start");
  auto sink = platform::open_input_sink();
  Display* dpy = XOpenDisplay(nullptr);
  if (!sink || !dpy) return state.SkipWithError("no X connection");
  int i = 0;
  for (auto _ : state) {
    platform::AbsolutePoint p{(i++ % 2) ? 16384 : 49152, 32768};
    if (!sink->send(platform::PointerMove{p})) return state.SkipWithError("the event failed");
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
}
BENCHMARK(BM_OneEventWithXSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kelvo::agent
