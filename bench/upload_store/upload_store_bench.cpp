// Upload store costs: commits of 1 MiB chunks with a checkpoint each (and the
// spread of commit latency), the whole-file hash of a finish against
// sha256sum on the same file, and how long a finish keeps the store's mutex
// (every other upload operation waits that long).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/files/files_helpers.h"
#include "agent/files/upload_lifecycle.h"
#include "agent/files/upload_reception.h"
#include "agent/files/upload_store.h"
#include "common/crypto.h"

extern char** environ;

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1 << 20;

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    fs::create_directories(path_ / "home");
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path home() const { return path_ / "home"; }

 private:
  fs::path path_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_CommitEveryMiB(benchmark::State& state) {
  TempHome tmp;
  UploadStore store(tmp.home(), std::nullopt, {});
  const std::string chunk(kChunk, 'c');
  const std::uint64_t size = static_cast<std::uint64_t>(state.max_iterations) * kChunk;
  auto lease = begin_upload(store, "bench", tmp.home() / "out.bin", size, false, std::nullopt, std::nullopt, "bench");
  if (!lease.ok()) {
    state.SkipWithError(lease.error().message().c_str());
    return;
  }
  std::uint64_t committed = 0;
  std::vector<double> commit_ms;
  for (auto _ : state) {
    if (::write(lease->file.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      state.SkipWithError("write failed");
      return;
    }
    auto t0 = Clock::now();
    auto r = commit_upload(store, "bench", "bench", committed, committed + kChunk);
    commit_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    committed += kChunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(committed));
  state.counters["commit_p50_ms"] = percentile(commit_ms, 0.50);
  state.counters["commit_p90_ms"] = percentile(commit_ms, 0.90);
  state.counters["commit_p99_ms"] = percentile(commit_ms, 0.99);
  state.counters["commit_max_ms"] = percentile(commit_ms, 1.0);
}
BENCHMARK(BM_CommitEveryMiB)->Iterations(256)->Unit(benchmark::kMillisecond);

// Where the time of one 1 MiB protocol-2 chunk goes when it commits: the
// chunk's digest and write, then each step of the commit, from the store's
// step names (partial-synced: the store opened and the partial file
// flushed; record-synced: the new checkpoint written and flushed;
// record-folder-synced: the folder flushed; old-generations-removed: the
// previous generation deleted). Medians in milliseconds.
void BM_ChunkBreakdown(benchmark::State& state) {
  TempHome tmp;
  UploadStore store(tmp.home(), std::nullopt, {});
  const std::string payload(kChunk, 'b');
  const Sha256Digest digest = sha256(payload);
  const std::uint64_t size = static_cast<std::uint64_t>(state.max_iterations) * kChunk;
  auto lease = begin_upload(store, "parts", tmp.home() / "parts.bin", size, false, std::nullopt, std::nullopt, "bench");
  if (!lease.ok()) return state.SkipWithError(lease.error().message().c_str());
  std::map<std::string, std::vector<double>> ms;
  Clock::time_point mark;
  auto lap = [&](const std::string& name) {
    const auto now = Clock::now();
    ms[name].push_back(std::chrono::duration<double, std::milli>(now - mark).count());
    mark = now;
  };
  store.step_hook = [&](std::string_view step) { lap(std::string(step)); };
  std::uint64_t committed = 0;
  for (auto _ : state) {
    mark = Clock::now();
    benchmark::DoNotOptimize(sha256(payload) == digest);
    lap("digest");
    if (::pwrite(lease->file.get(), payload.data(), payload.size(), static_cast<off_t>(committed)) !=
        static_cast<ssize_t>(payload.size()))
      return state.SkipWithError("write failed");
    lap("write");
    auto r = commit_upload(store, "parts", "bench", committed, committed + kChunk);
    if (!r.ok()) return state.SkipWithError(r.error().message().c_str());
    committed += kChunk;
    ms["commit"].push_back(0);
    for (const char* step : {"partial-synced", "record-created", "record-written", "record-synced",
                             "record-folder-synced", "old-generations-removed"})
      if (!ms[step].empty()) ms["commit"].back() += ms[step].back();
  }
  store.step_hook = {};
  for (const auto& [name, values] : ms)
    if (name != "record-created" && name != "record-written") state.counters[name] = percentile(values, 0.5);
  state.SetBytesProcessed(static_cast<std::int64_t>(committed));
}
BENCHMARK(BM_ChunkBreakdown)->Iterations(64)->Unit(benchmark::kMillisecond);

// The handler's own pace for 1 MiB protocol-2 chunks on the store, without a
// channel: upload_chunk one after the other, 32 MiB, finish included. A
// commit runs while the next chunk is checked; the next write waits for it.
void BM_ChunkHandling(benchmark::State& state) {
  TempHome tmp;
  UploadStore store(tmp.home(), std::nullopt, {});
  const std::uint64_t size = 32 * kChunk;
  std::vector<std::uint8_t> chunk(41 + kChunk, 0x61);
  const Sha256Digest digest = sha256(std::span<const std::uint8_t>(chunk).subspan(41));
  std::memcpy(chunk.data() + 9, digest.data(), digest.size());
  UploadReception reception{"benchses", {store_upload_lifecycle(store), nullptr}};
  // Uploads land in the home folder, which must be the store's.
  ::setenv("HOME", tmp.home().c_str(), 1);
  int run = 0;
  for (auto _ : state) {
    UploadSlot slot;
    const std::string name = "h" + std::to_string(run++);
    auto ready = upload_begin(reception, slot,
                              {{"t", "upload-begin"}, {"id", name}, {"name", name}, {"size", size}, {"protocol", 2}});
    if (ready.empty() || ready[0].value("t", "") != "upload-ready") return state.SkipWithError("not ready");
    Replies done;
    for (std::uint64_t at = 0; at < size; at += kChunk) {
      chunk[0] = static_cast<std::uint8_t>(0x80 | (at + kChunk == size ? 1 : 0));
      for (int i = 0; i < 8; ++i) chunk[1 + i] = static_cast<std::uint8_t>(at >> (56 - 8 * i));
      done = upload_chunk(reception, slot, chunk);
    }
    if (done.empty() || !done[0].value("ok", false)) return state.SkipWithError("upload failed");
    state.PauseTiming();
    fs::remove(tmp.home() / name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ChunkHandling)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

double run_sha256sum(const fs::path& file) {
  std::string path = file.string();
  char arg0[] = "sha256sum";
  char* argv[] = {arg0, path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// KELVO_BENCH_FINISH_MIB sets the file size (1024 by default).
void BM_FinishHash(benchmark::State& state) {
  std::uint64_t mib = 1024;
  if (const char* v = std::getenv("KELVO_BENCH_FINISH_MIB")) mib = std::strtoull(v, nullptr, 10);
  for (auto _ : state) {
    state.PauseTiming();
    TempHome tmp;
    UploadStore store(tmp.home(), std::nullopt, {});
    const fs::path dest = tmp.home() / "big.bin";
    auto lease = begin_upload(store, "big", dest, mib * kChunk, false, std::nullopt, std::nullopt, "bench");
    if (!lease.ok()) {
      state.SkipWithError(lease.error().message().c_str());
      return;
    }
    std::string chunk(kChunk, '\0');
    for (std::uint64_t i = 0; i < mib; ++i) {
      std::fill(chunk.begin(), chunk.end(), static_cast<char>(i));
      if (::write(lease->file.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        state.SkipWithError("write failed");
        return;
      }
    }
    if (!commit_upload(store, "big", "bench", 0, mib * kChunk).ok()) {
      state.SkipWithError("commit failed");
      return;
    }
    lease->file.reset();
    // A second session asks for an offset while the finish runs: it waits for the mutex.
    std::atomic<bool> started{false};
    double probe_wait_ms = 0;
    state.ResumeTiming();

    auto t0 = Clock::now();
    std::thread probe([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto p0 = Clock::now();
      (void)upload_offset(store, "other");
      probe_wait_ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    });
    started = true;
    auto done = finish_upload(store, "big", "bench", std::nullopt);
    double finish_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    probe.join();

    state.PauseTiming();
    if (!done.ok()) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    double sum_ms = run_sha256sum(dest);
    state.counters["finish_ms"] = finish_ms;
    state.counters["mutex_hold_ms"] = finish_ms;
    state.counters["other_op_wait_ms"] = probe_wait_ms;
    state.counters["sha256sum_ms"] = sum_ms;
    state.counters["finish_vs_sha256sum"] = sum_ms > 0 ? finish_ms / sum_ms : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(mib * kChunk));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FinishHash)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo::agent
