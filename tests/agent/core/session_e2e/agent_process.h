#pragma once
// The real tq-agent as a child process the test talks to while it runs:
// lines on its standard input (the UI bridge), every line of its output
// (bridge lines and log lines, standard error included) as it comes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

class AgentProcess {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  AgentProcess(const std::vector<std::string>& argv, const Env& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      for (const auto& [name, value] : env) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { read_all(); });
  }

  ~AgentProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }

  bool write_line(const std::string& line) {
    std::string buf = line + "\n";
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = write(stdin_, buf.data() + off, buf.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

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
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  void read_all() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t at;
      while ((at = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(partial.substr(0, at));
        }
        partial.erase(0, at + 1);
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kelvo::test
