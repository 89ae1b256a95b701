// Peer sessions set up and torn down one after another through the agent's
// own session code (start_peer_session, then close_peer), each with a viewer
// on the engine over loopback that answers and connects: "files" sessions
// until the channel is open, and "full" sessions on an Xvfb screen until the
// viewer has received video (the capture and encode threads start and stop
// with each). Reports this process's RSS along the way. The agent caps malloc
// arenas at start; run once with MALLOC_ARENA_MAX=2 in the environment to
// see the same here.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/capture/display_inventory.h"
#include "agent/files/files_channel.h"
#include "agent/files/upload_services.h"
#include "agent/webrtc_peer/peer_start.h"
#include "bench/memory/rss.h"
#include "common/env.h"
#include "rtc/peer_connection.h"
#include "tests/support/runtime/test_runtime.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::bench {
namespace {

using namespace std::chrono_literals;
using agent::PeerSession;

constexpr int kCycles = 400;

// The agent's runtime: one thread per core, for the process's lifetime.
asio::io_context& runtime() {
  static asio::io_context* io = [] {
    auto* made = new asio::io_context();
    static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(made->get_executor());
    (void)guard;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *io;
}

template <class T>
T run(awaitable<T> task) {
  return test::run_on(runtime(), std::move(task), 30s);
}

struct Signals {
  std::mutex mu;
  std::vector<nlohmann::json> payloads;
  static awaitable<Result<void>> record(std::shared_ptr<Signals> s, nlohmann::json payload) {
    std::lock_guard lock(s->mu);
    s->payloads.push_back(std::move(payload));
    co_return success();
  }
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mu);
    return std::exchange(payloads, {});
  }
};

template <class Seen>
awaitable<void> count_video(Seen* seen) {
  ++seen->video_messages;
  co_return;
}

awaitable<void> to_agent(std::weak_ptr<rtc::PeerConnection> agent, std::optional<rtc::CandidateInit> c) {
  if (auto peer = agent.lock(); peer && c) (void)co_await peer->add_remote_candidate(*c);
}

// One session from start to close; false when it did not get connected (or,
// with video, no video arrived).
bool cycle(int n, bool video) {
  auto signals = std::make_shared<Signals>();
  agent::PeerStartOptions options;
  options.local_addresses = {"127.0.0.1"};
  options.setup_files = [](rtc::DataChannel& channel, const std::string& short_id) {
    agent::setup_files_channel(channel, short_id, agent::default_upload_services());
  };
  auto started = run(agent::start_peer_session(
      "bench-session-" + std::to_string(n), video ? agent::CapabilitySet{.view = true} : agent::CapabilitySet{.files = true},
      nlohmann::json::array(),
      [signals](nlohmann::json payload) { return Signals::record(signals, std::move(payload)); },
      video ? "full" : "files", 0, options));
  if (!started) return false;
  std::shared_ptr<PeerSession> session = *started;

  rtc::Config config;
  config.local_addresses = {"127.0.0.1"};
  config.sctp_port = 5001;
  config.accept_remote_channels = true;
  auto viewer = rtc::PeerConnection::create(config, runtime().get_executor());
  if (!viewer) return false;
  // Shared with the viewer's handler, which may still run after a close.
  struct Seen {
    std::mutex mu;
    std::shared_ptr<rtc::DataChannel> files;
    std::atomic<int> video_messages{0};
    std::vector<std::shared_ptr<rtc::DataChannel>> kept;
  };
  auto seen = std::make_shared<Seen>();
  (*viewer)->on_data_channel([seen](std::shared_ptr<rtc::DataChannel> ch) {
    if (ch->label() == "video") ch->on_message([seen](rtc::Message) { return count_video(seen.get()); });
    std::lock_guard lock(seen->mu);
    if (ch->label() == "files") seen->files = std::move(ch);
    if (ch) seen->kept.push_back(std::move(ch));
  });
  (*viewer)->on_local_candidate([agent = std::weak_ptr(session->peer)](std::optional<rtc::CandidateInit> c) {
    return to_agent(agent, std::move(c));
  });
  bool open = false;
  std::string offer;
  std::vector<nlohmann::json> early;
  for (auto& p : signals->take()) {
    if (p.at("kind") == "offer") {
      offer = p.at("sdp").get<std::string>();
    } else {
      early.push_back(std::move(p));
    }
  }
  if (!offer.empty() && run((*viewer)->set_remote_description({rtc::Description::Type::Offer, offer}))) {
    auto answer = run((*viewer)->create_answer());
    if (answer && run(session->peer->set_remote_description(*answer)) && run((*viewer)->set_local_description(*answer))) {
      open = test::eventually(
          [&] {
            auto batch = signals->take();
            early.insert(early.end(), batch.begin(), batch.end());
            for (auto& p : std::exchange(early, {})) {
              if (p.at("kind") != "ice") continue;
              const auto& c = p.at("candidate");
              rtc::CandidateInit init{c.at("candidate"), std::nullopt, std::nullopt};
              if (!c.at("sdpMid").is_null()) init.sdp_mid = c.at("sdpMid").get<std::string>();
              if (!c.at("sdpMLineIndex").is_null()) init.sdp_mline_index = c.at("sdpMLineIndex").get<uint16_t>();
              (void)run((*viewer)->add_remote_candidate(init));
            }
            if (video) return seen->video_messages.load() > 0;
            std::lock_guard lock(seen->mu);
            return seen->files && seen->files->state() == rtc::ChannelState::Open;
          },
          15s);
    }
  }
  (void)run((*viewer)->close());
  run(agent::close_peer(session->peer));
  return open;
}

void BM_SessionCycles(benchmark::State& state) {
  const bool video = state.range(0) != 0;
  std::unique_ptr<test::XvfbServer> screen;
  if (video) {
    std::string why;
    screen = test::XvfbServer::start(1280, 720, &why);
    if (!screen) return state.SkipWithError(("no Xvfb: " + why).c_str());
    agent::init_display_inventory();
    // Video on the "video" channel from the start, which the viewer here reads.
    ::setenv("TQ_SCTP_VIDEO", "1", 1);
  }
  const double start = rss_of(::getpid()).now_mb;
  int failed = 0;
  // KELVO_BENCH_CYCLES: fewer for a quick look.
  const int cycles = std::atoi(env_var("KELVO_BENCH_CYCLES").value_or(std::to_string(kCycles)).c_str());
  for (auto _ : state) {
    for (int i = 0; i < cycles; ++i) {
      if (video && screen) screen->fill(0, 0, 1280, 720, static_cast<uint8_t>(i), 80, 160);
      if (!cycle(i, video)) ++failed;
      if ((i + 1) % 100 == 0) state.counters["rss_after_" + std::to_string(i + 1) + "_MB"] = rss_of(::getpid()).now_mb;
    }
  }
  std::this_thread::sleep_for(1s);  // closes finish on the engine's thread
  state.counters["rss_start_MB"] = start;
  state.counters["rss_end_MB"] = rss_of(::getpid()).now_mb;
  state.counters["rss_peak_MB"] = rss_of(::getpid()).peak_mb;
  state.counters["not_connected"] = failed;
}
// 0: "files" sessions; 1: "full" sessions with video.
BENCHMARK(BM_SessionCycles)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvo::bench
