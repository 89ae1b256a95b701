// kelvo-app from process start to "main UI ready after first paint" (fresh
// and warm web view profile), its resident memory once ready (the app and
// its web view processes), and the wall time of a UI smoke run.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/desktop/desktop_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::platform::ChildProcess;
using kelvo::test::DesktopSession;

std::string app_binary() { return std::string(KELVO_BINARY_DIR) + "/app/shell/kelvo-app"; }

kelvo::platform::SpawnOptions desktop_spawn(const DesktopSession& desktop) {
  kelvo::platform::SpawnOptions o;
  for (const auto& [k, v] : desktop.env()) {
    if (v) {
      o.env_set.push_back(k + "=" + *v);
    } else {
      o.env_unset.push_back(k);
    }
  }
  return o;
}

bool log_has_ready(const DesktopSession& desktop) {
  return desktop.read_startup_log().find(" main UI ready after first paint\n") != std::string::npos;
}

// Resident kB of every process in the process group `group`.
long group_rss_kb(pid_t group) {
  long total = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string s; std::getline(status, s);) {
      if (s.rfind("VmRSS:", 0) == 0) total += std::atol(s.c_str() + 6);
    }
  }
  ::closedir(proc);
  return total;
}

void start_to_ready(benchmark::State& state, bool warm) {
  std::string why;
  auto desktop = DesktopSession::start(&why);
  if (!desktop) {
    state.SkipWithError(why.c_str());
    return;
  }
  const auto profile = desktop->data_home() / "Kelvo";
  long rss = 0;
  auto run_once = [&](bool measure) -> double {
    std::filesystem::remove(desktop->startup_log());
    if (!warm) std::filesystem::remove_all(profile);
    const auto t0 = Clock::now();
    auto child = ChildProcess::spawn({app_binary()}, desktop_spawn(*desktop));
    if (!child) return -1;
    const bool ready = DesktopSession::wait_until([&] { return log_has_ready(*desktop); }, std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (measure) rss = group_rss_kb(child->pid());
    child->kill_and_reap();
    return ready ? seconds : -1;
  };
  if (warm && run_once(false) < 0) {
    state.SkipWithError("the app never reported ready");
    return;
  }
  for (auto _ : state) {
    const double seconds = run_once(true);
    if (seconds < 0) {
      state.SkipWithError("the app never reported ready");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["rss_kB_when_ready"] = double(rss);
}

void BM_StartToReady_FreshProfile(benchmark::State& state) { start_to_ready(state, false); }
void BM_StartToReady_WarmProfile(benchmark::State& state) { start_to_ready(state, true); }

void BM_UiSmokeWallTime(benchmark::State& state) {
  std::string why;
  auto desktop = DesktopSession::start(&why);
  if (!desktop) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto child = ChildProcess::spawn({app_binary(), "--ui-smoke"}, desktop_spawn(*desktop));
    if (!child) {
      state.SkipWithError("cannot start kelvo-app");
      return;
    }
    auto status = child->wait_for(std::chrono::seconds(60));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!status || !status->success()) {
      child->kill_and_reap();
      state.SkipWithError("the smoke run did not pass");
      return;
    }
  }
}

BENCHMARK(BM_StartToReady_FreshProfile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToReady_WarmProfile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiSmokeWallTime)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
