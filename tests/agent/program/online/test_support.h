#pragma once
// Shared pieces of the online-loop tests: environment and folder scopes, a
// display source whose inventory the test changes, a scripted fleet.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/program/admission.h"
#include "agent/base/fleet_services.h"
#include "agent/program/registration.h"
#include "common/asio.h"
#include "tests/common/scratch.h"

namespace kelvo::agent::testing {

using kelvo::test_support::ScopedEnv;

// A fresh folder under the system temp folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-online-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline DisplayInfo display(std::string id, uint32_t w, uint32_t h,
                           std::vector<std::pair<uint32_t, uint32_t>> modes = {}) {
  DisplayInfo info;
  info.id = std::move(id);
  info.name = "Display " + info.id;
  info.width = w;
  info.height = h;
  info.modes = std::move(modes);
  return info;
}

// An inventory the test edits while the loop reads it; rectangles are
// optional per position. Counts the scans.
class FakeDisplays final : public DisplaySource {
 public:
  void set(std::vector<DisplayInfo> displays, std::map<std::size_t, RectF> rects = {}) {
    std::lock_guard lock(mu_);
    displays_ = std::move(displays);
    rects_ = std::move(rects);
  }
  void rescan_displays() override { ++rescans; }
  std::vector<DisplayInfo> cached_displays() override {
    std::lock_guard lock(mu_);
    return displays_;
  }
  std::optional<RectF> monitor_rect(std::size_t position) override {
    std::lock_guard lock(mu_);
    auto it = rects_.find(position);
    if (it == rects_.end()) return std::nullopt;
    return it->second;
  }
  std::atomic<int> rescans{0};

 private:
  std::mutex mu_;
  std::vector<DisplayInfo> displays_;
  std::map<std::size_t, RectF> rects_;
};

// Polls a condition on state the double does not record (its own waits
// re-check only when something new is recorded).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A multi-thread runtime like the agent's: an io_context run by a few threads.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4) : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Lets the work still under way finish first (a job on the blocking pool
  // must find its io_context alive when it completes), then stops.
  ~Runtime() {
    work_.reset();
    for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A fleet whose answers the test scripts. Records what the agent asked for.
class FakeFleet final : public FleetServices {
 public:
  using Clock = std::chrono::steady_clock;
  struct Call {
    std::string kind;  // "power", "update", "rpc", "receipt", "power-action"
    nlohmann::json request;
    std::vector<std::string> sessions;  // the table's ids, for "power"
    Clock::time_point started, ended;
  };

  // Operation name -> its behaviour; unknown names answer like the real
  // dispatcher does.
  std::map<std::string, std::function<nlohmann::json(const nlohmann::json&)>> operations;
  nlohmann::json power_answer = {{"ok", true}};
  nlohmann::json update_answer = {{"ok", true}};
  std::chrono::milliseconds power_delay{0};

  nlohmann::json rpc_dispatch(const std::string& op, const nlohmann::json& args) override {
    auto started = Clock::now();
    auto it = operations.find(op);
    nlohmann::json result = it == operations.end() ? nlohmann::json{{"error", "unknown op '" + op + "'"}}
                                                   : it->second(args);
    record({"rpc", {{"op", op}, {"args", args}}, {}, started, Clock::now()});
    return result;
  }

  awaitable<nlohmann::json> power_side_effect(std::string kind, nlohmann::json request, const SessionTable& sessions,
                                              std::string action) override {
    auto started = Clock::now();
    if (power_delay.count() > 0) {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, power_delay);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<std::string> ids;
    for (const auto& entry : sessions) ids.push_back(entry.first);
    request["kind"] = kind;
    request["actionArg"] = action;
    record({"power", request, ids, started, Clock::now()});
    co_return power_answer;
  }

  awaitable<nlohmann::json> update_side_effect(std::string kind, nlohmann::json request) override {
    request["kind"] = kind;
    record({"update", request, {}, Clock::now(), Clock::now()});
    co_return update_answer;
  }

  void run_power_action(std::string_view action) override {
    record({"power-action", std::string(action), {}, Clock::now(), Clock::now()});
  }

  void receipt_begin(std::string_view short_id) override {
    record({"receipt-begin", std::string(short_id), {}, Clock::now(), Clock::now()});
  }

  void receipt_finish(std::string_view short_id) override {
    record({"receipt", std::string(short_id), {}, Clock::now(), Clock::now()});
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& kind) {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }

 private:
  void record(Call call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The agent's own session hooks with every outside effect faked: no
// display, no capture, and a start that builds no peer connection. Refusals
// ("bye") go to the service as in production.
inline std::shared_ptr<SessionHooks> fake_session_hooks() {
  AdmissionServices s;
  s.start = [](std::string, CapabilitySet, nlohmann::json, SignalingWriter, std::string, uint64_t,
               PeerStartOptions) -> awaitable<Result<std::shared_ptr<PeerSession>>> {
    co_return make_error("no peer connections in this test");
  };
  s.bridge_line = [](std::string_view) {};
  s.display_ids = [] { return std::vector<std::string>{}; };
  s.set_requested_resolution = [](uint64_t, uint32_t, uint32_t) {};
  s.drop_preconnect_size = [](uint64_t) {};
  s.begin_display_restore = [] {};
  s.close_session = [](std::shared_ptr<PeerSession>) -> awaitable<void> { co_return; };
  return make_session_hooks(std::move(s));
}

// Sends standard output to a file while alive (bridge lines are written
// straight to file descriptor 1).
class StdoutCapture {
 public:
  StdoutCapture() {
    ::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  // Restores standard output and returns its lines.
  std::vector<std::string> finish() {
    restore();
    std::ifstream in(file_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "stdout.txt";
  int saved_ = -1;
};

}  // namespace kelvo::agent::testing
