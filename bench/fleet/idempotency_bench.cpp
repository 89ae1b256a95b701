// The idempotency store's cost per request: every request lists and sorts the
// whole receipts folder (kept at about 1,024 files by the purge) and syncs
// its records to disk before answering.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/fleet/idempotency.h"

namespace {

namespace fs = std::filesystem;
using kelvo::agent::fleet::IdempotencyStore;
using kelvo::agent::fleet::run_idempotent;

fs::path make_folder() {
  std::string tmpl = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A new key each time: reservation, work, result, with `existing` receipt
// files already in the folder.
void BM_NewRequest(benchmark::State& state) {
  const fs::path root = make_folder();
  IdempotencyStore store;
  store.folder = root / "side-effect-receipts";
  store.device_part = [] { return std::string("bench-device"); };
  fs::create_directories(store.folder);
  for (int i = 0; i < state.range(0); ++i) std::ofstream(store.folder / (std::to_string(i) + ".result")) << "{}";
  int n = 0;
  for (auto _ : state) {
    auto value = run_idempotent(store, "exec", {{"idempotencyKey", "key-" + std::to_string(n++)}, {"cmd", "x"}},
                                [] { return nlohmann::json{{"ok", true}}; });
    benchmark::DoNotOptimize(value);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_NewRequest)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The same key again: answered from the stored result.
void BM_Replay(benchmark::State& state) {
  const fs::path root = make_folder();
  IdempotencyStore store;
  store.folder = root / "side-effect-receipts";
  store.device_part = [] { return std::string("bench-device"); };
  fs::create_directories(store.folder);
  for (int i = 0; i < state.range(0); ++i) std::ofstream(store.folder / (std::to_string(i) + ".result")) << "{}";
  const nlohmann::json args{{"idempotencyKey", "same"}, {"cmd", "x"}};
  auto work = [] { return nlohmann::json{{"ok", true}}; };
  run_idempotent(store, "exec", args, work);
  for (auto _ : state) benchmark::DoNotOptimize(run_idempotent(store, "exec", args, work));
  fs::remove_all(root);
}
BENCHMARK(BM_Replay)->Arg(0)->Arg(1022)->Unit(benchmark::kMicrosecond);

}  // namespace
