// The files channel between two engines on 127.0.0.1: upload throughput
// through the real files handler and download throughput in both modes,
// each beside the same engines' raw channel throughput at the same message
// size in the same run; and archive speed on compressible and
// incompressible content.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "agent/files/archive.h"
#include "agent/files/files_channel.h"
#include "agent/files/upload_store.h"
#include "common/crypto.h"
#include "common/log_setup.h"
#include "rtc/peer_connection.h"
#include "tests/support/runtime/engine_runtime.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Runtime = kelvo::test::EngineRuntime;

// A scratch home for the upload store and the files sent, made before the
// store is first used and removed at exit.
const fs::path& bench_home() {
  static const fs::path home = [] {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-files-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("APPDATA", (fs::path(tmpl) / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
    // Its 1 GiB download file goes with the run. Kept apart from `home`,
    // which may be destroyed before the exit handlers run.
    static const std::string* const made = new std::string(tmpl);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(*made, ignored);
    });
    return fs::path(tmpl);
  }();
  return home;
}

// KELVO_BENCH_LOG (a log filter such as "info,rtc=debug") shows the
// engines' and the handler's log lines, to see why a run went wrong.
void log_if_asked() {
  static const bool configured = [] {
    const char* filter = ::getenv("KELVO_BENCH_LOG");
    if (!filter) return false;
    log::Config config;
    config.filter = log::Filter::parse(filter);
    return log::configure(std::move(config)).ok();
  }();
  (void)configured;
}

std::string random_bytes_of(size_t n, bool compressible) {
  std::string out(n, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    if (compressible) v &= 0x0303030303030303ull;  // four symbols: deflates well
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The viewer side ("answerer") and the agent side ("offerer", which makes
// the "files" channel as the agent does). `wire_agent` decides what serves
// the agent's channel: the real files handler or a plain counter.
struct Pair {
  std::shared_ptr<rtc::PeerConnection> agent, viewer;
  std::shared_ptr<rtc::DataChannel> agent_channel, viewer_channel;
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  uint64_t agent_received = 0;
  uint64_t viewer_received = 0;
  std::deque<json> viewer_texts;
  bool download_ended = false;
  // Why the pair stopped carrying data (a peer failed or closed, or the
  // viewer's channel closed): a wait for the other end then ends at once.
  std::string lost;

  // Set by setup: a run that ends early still closes both engines before
  // the handlers that point here go.
  Runtime* runtime = nullptr;
  ~Pair() {
    if (runtime) teardown(*runtime);
  }

  bool setup(Runtime& rt, bool files_handler) {
    log_if_asked();
    runtime = &rt;
    rtc::Config a, b;
    a.local_addresses = b.local_addresses = {"127.0.0.1"};
    b.sctp_port = 5001;
    b.accept_remote_channels = true;
    agent = *rtc::PeerConnection::create(a, rt.executor());
    viewer = *rtc::PeerConnection::create(b, rt.executor());
    for (auto& pc : {agent, viewer})
      pc->on_state([this](rtc::PeerState s) {
        std::lock_guard lock(mu);
        if (s == rtc::PeerState::Connected) ++connected;
        if (s == rtc::PeerState::Failed || s == rtc::PeerState::Closed)
          lost = fmt::format("a peer went {} at {:%T}", rtc::to_string(s), std::chrono::system_clock::now());
        cv.notify_all();
      });
    viewer->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
      ch->on_message([this](rtc::Message m) -> awaitable<void> {
        std::lock_guard lock(mu);
        if (m.is_text) {
          viewer_texts.push_back(json::parse(std::string(m.bytes.begin(), m.bytes.end()), nullptr, false));
          const std::string t = viewer_texts.back().value("t", "");
          if (t == "download-done" || t == "download-error") download_ended = true;
        } else {
          viewer_received += m.bytes.size();
          if (m.bytes.size() == 1 && m.bytes[0] == 1) download_ended = true;
        }
        cv.notify_all();
        co_return;
      });
      ch->on_close([this] {
        std::lock_guard lock(mu);
        if (lost.empty()) lost = "the viewer's channel closed";
        cv.notify_all();
      });
      std::lock_guard lock(mu);
      viewer_channel = ch;
      cv.notify_all();
    });
    agent_channel = *agent->create_data_channel("files");
    if (files_handler) {
      setup_files_channel(*agent_channel, "benchses", default_upload_services());
    } else {
      agent_channel->on_message([this](rtc::Message m) -> awaitable<void> {
        std::lock_guard lock(mu);
        agent_received += m.bytes.size();
        cv.notify_all();
        co_return;
      });
    }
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
    if (!rt.run(viewer->set_remote_description(*offer)).ok()) return false;
    auto answer = rt.run(viewer->create_answer());
    if (!rt.run(agent->set_remote_description(*answer)).ok()) return false;
    if (!rt.run(agent->set_local_description(*offer)).ok()) return false;
    if (!rt.run(viewer->set_local_description(*answer)).ok()) return false;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [this] { return connected == 2 && viewer_channel != nullptr; }) &&
           cv.wait_for(lock, 10s, [this] { return viewer_channel->state() == rtc::ChannelState::Open; });
  }

  json next_text() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [this] { return !viewer_texts.empty() || !lost.empty(); })) return json::object();
    if (viewer_texts.empty()) return json{{"lost", lost}};
    json m = std::move(viewer_texts.front());
    viewer_texts.pop_front();
    return m;
  }

  void teardown(Runtime& rt) {
    runtime = nullptr;
    if (agent) (void)rt.run(agent->close());
    if (viewer) (void)rt.run(viewer->close());
  }
};

constexpr uint64_t kWindow = 4 << 20;  // bytes the sender lets be in flight

void wait_window(rtc::DataChannel& channel) {
  while (channel.buffered_amount() > kWindow) std::this_thread::sleep_for(50us);
}

// Viewer to agent, raw: messages of the upload chunk's size into a counter.
void BM_RawViewerToAgent(benchmark::State& state) {
  const size_t message = static_cast<size_t>(state.range(0)) + 41;
  const uint64_t batch = 32ull << 20;
  Runtime rt;
  Pair p;
  if (!p.setup(rt, false)) return state.SkipWithError("did not connect");
  const std::vector<uint8_t> bytes(message, 0x5a);
  uint64_t total = 0;
  for (auto _ : state) {
    for (uint64_t sent = 0; sent < batch; sent += message) {
      wait_window(*p.viewer_channel);
      if (!p.viewer_channel->send_binary(bytes)) return state.SkipWithError("send failed");
      total += message;
    }
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.agent_received >= total || !p.lost.empty(); });
    if (!p.lost.empty()) return state.SkipWithError(p.lost.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  p.teardown(rt);
}

// Viewer to agent through the files handler: one 32 MiB protocol-2 upload
// per iteration, into the upload store and onto its destination.
void BM_UploadThroughHandler(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const uint64_t size = 32ull << 20;
  (void)bench_home();
  Runtime rt;
  Pair p;
  if (!p.setup(rt, true)) return state.SkipWithError("did not connect");
  const std::string data = random_bytes_of(payload, false);
  const Sha256Digest digest = sha256(data);
  std::vector<uint8_t> chunk(41 + payload);
  std::memcpy(chunk.data() + 9, digest.data(), 32);
  std::memcpy(chunk.data() + 41, data.data(), payload);
  uint64_t total = 0;
  std::chrono::steady_clock::duration tail{};
  // KELVO_BENCH_STEPS prints the upload store's steps of each run with their
  // times, to see where a run spends its time.
  struct Step {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };
  static std::mutex steps_mu;
  static std::vector<Step> steps;
  const bool show_steps = ::getenv("KELVO_BENCH_STEPS") != nullptr;
  if (show_steps) {
    upload_store().step_hook = [](std::string_view name) {
      std::lock_guard lock(steps_mu);
      steps.push_back({std::string(name), std::chrono::steady_clock::now()});
    };
  }
  for (auto _ : state) {
    {
      std::lock_guard lock(steps_mu);
      steps.clear();
    }
    const auto began = std::chrono::steady_clock::now();
    const std::string id = "bench-" + uuid_v4();
    json begin{{"t", "upload-begin"}, {"id", id}, {"name", id}, {"size", size}, {"protocol", 2}, {"mode", "overwrite"}};
    (void)p.viewer_channel->send_text(begin.dump());
    json ready = p.next_text();
    if (ready.value("t", "") != "upload-ready") return state.SkipWithError(ready.dump().c_str());
    for (uint64_t offset = 0; offset < size; offset += payload) {
      const bool last = offset + payload >= size;
      chunk[0] = static_cast<uint8_t>(0x80 | (last ? 1 : 0));
      for (int i = 0; i < 8; ++i) chunk[1 + i] = static_cast<uint8_t>(offset >> (56 - 8 * i));
      wait_window(*p.viewer_channel);
      if (!p.viewer_channel->send_binary(chunk)) return state.SkipWithError("send failed");
    }
    const auto sent_all = std::chrono::steady_clock::now();
    json done = p.next_text();
    if (!done.value("ok", false)) return state.SkipWithError(done.dump().c_str());
    tail += std::chrono::steady_clock::now() - sent_all;
    if (show_steps) {
      std::lock_guard lock(steps_mu);
      auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      fmt::print(stderr, "run {:.0f} ms, sent all at {:.0f} ms\n", ms(std::chrono::steady_clock::now() - began), ms(sent_all - began));
      auto prev = began;
      for (const auto& s : steps) {
        fmt::print(stderr, "  {:8.1f} (+{:6.1f}) {}\n", ms(s.at - began), ms(s.at - prev), s.name);
        prev = s.at;
      }
    }
    total += size;
    state.PauseTiming();
    fs::remove(bench_home() / id);
    state.ResumeTiming();
  }
  // From the last chunk handed to the channel to "upload-done": what the
  // handler had left to do when the sender was through.
  state.counters["tail_ms"] = benchmark::Counter(
      std::chrono::duration<double, std::milli>(tail).count() / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(total));
  p.teardown(rt);
}

// Agent to viewer, raw: 16,000-byte messages (a download chunk with its flag).
void BM_RawAgentToViewer(benchmark::State& state) {
  const uint64_t batch = static_cast<uint64_t>(state.range(0));
  Runtime rt;
  Pair p;
  if (!p.setup(rt, false)) return state.SkipWithError("did not connect");
  const std::vector<uint8_t> bytes(16'000, 0x5a);
  uint64_t total = 0;
  for (auto _ : state) {
    for (uint64_t sent = 0; sent < batch; sent += bytes.size()) {
      // The download's own pause threshold.
      while (p.agent_channel->buffered_amount() > 8'388'608) std::this_thread::sleep_for(50us);
      if (!p.agent_channel->send_binary(bytes)) return state.SkipWithError("send failed");
      total += bytes.size();
    }
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.viewer_received >= total || !p.lost.empty(); });
    if (!p.lost.empty()) return state.SkipWithError(p.lost.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  p.teardown(rt);
}

// A download of one file through the files handler; range(1) 1 is checksummed.
void BM_Download(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  const bool checksummed = state.range(1) != 0;
  const fs::path file = bench_home() / ("download-" + std::to_string(size) + ".bin");
  if (!fs::exists(file) || fs::file_size(file) != size) {
    std::ofstream out(file, std::ios::binary);
    const std::string block = random_bytes_of(1 << 20, false);
    for (uint64_t at = 0; at < size; at += block.size()) out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - at)));
  }
  Runtime rt;
  Pair p;
  if (!p.setup(rt, true)) return state.SkipWithError("did not connect");
  uint64_t total = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(p.mu);
      p.download_ended = false;
      p.viewer_texts.clear();
    }
    json request{{"t", "download"}, {"path", file.string()}};
    if (checksummed) request["protocol"] = 2;
    (void)p.viewer_channel->send_text(request.dump());
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.download_ended || !p.lost.empty(); });
    if (!p.download_ended) return state.SkipWithError(p.lost.c_str());
    for (const auto& m : p.viewer_texts)
      if (m.value("t", "") == "download-error") return state.SkipWithError(m.dump().c_str());
    total += size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  p.teardown(rt);
}

// Zipping a folder of 32 files of 1 MiB; range(0) 1 is compressible content.
void BM_Archive(benchmark::State& state) {
  const bool compressible = state.range(0) != 0;
  const fs::path folder = bench_home() / (compressible ? "archive-text" : "archive-random");
  if (!fs::exists(folder)) {
    fs::create_directories(folder);
    for (int i = 0; i < 32; ++i) {
      std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary)
          << random_bytes_of(1 << 20, compressible).substr(0) << std::to_string(i);
    }
  }
  const fs::path out = bench_home() / "archive-out.zip";
  uint64_t total = 0;
  for (auto _ : state) {
    fs::remove(out);
    if (auto zipped = zip_folder_for_download(folder, out); !zipped) return state.SkipWithError(zipped.error().message().c_str());
    total += 32u << 20;
  }
  state.counters["ratio"] = static_cast<double>(fs::file_size(out)) / static_cast<double>(32u << 20);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  fs::remove(out);
}

BENCHMARK(BM_RawViewerToAgent)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadThroughHandler)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawAgentToViewer)->Arg(64ll << 20)->Arg(1ll << 30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Download)->Args({64ll << 20, 0})->Args({64ll << 20, 1})->Args({1ll << 30, 0})->Args({1ll << 30, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Archive)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvo::agent
