#pragma once
// The real tq-agent as a child process the test talks to while it runs:
// lines on its standard input (the UI bridge), every line of its output
// (bridge lines and log lines, standard error included) as it comes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/line_child.h"

namespace kelvo::test {

class AgentProcess {
 public:
  using Env = LineChildOptions::Env;

  AgentProcess(const std::vector<std::string>& argv, const Env& env)
      : child_(argv, LineChildOptions{.cwd = std::nullopt, .env = env, .merge_stderr = true}) {
    if (child_.started()) reader_ = std::thread([this] { read_all(); });
  }

  ~AgentProcess() {
    child_.close_stdin();
    child_.stop();  // the reader then sees the end of the output
    if (reader_.joinable()) reader_.join();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return child_.started(); }

  bool write_line(const std::string& line) { return child_.write_line(line); }

  // Waits for a line (seen so far or still to come) that is exactly `line`.
  bool wait_exact(const std::string& line, std::chrono::milliseconds limit) {
    return wait_line([&](const std::string& l) { return l == line; }, limit);
  }
  // Waits for a line that contains `needle`.
  bool wait_contains(const std::string& needle, std::chrono::milliseconds limit) {
    return wait_line([&](const std::string& l) { return l.find(needle) != std::string::npos; }, limit);
  }
  bool wait_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (pred(l)) return true;
      }
      return false;
    });
  }
  size_t count_contains(const std::string& needle) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  // True while the process has not ended.
  bool running() { return child_.running(); }
  bool send_signal(int signal) { return child_.send_signal(signal); }
  // The exit status once the agent has ended within `limit` (128 + signal
  // when a signal ended it), else -1.
  int wait_exit(std::chrono::milliseconds limit) { return child_.wait_exit(limit); }

 private:
  void read_all() {
    std::string line;
    while (child_.read_line(line)) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
      }
      cv_.notify_all();
    }
  }

  LineChild child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kelvo::test
