#pragma once
// The pieces of an end-to-end run against the local service: a network
// namespace for the whole test, long-running children with their output in
// log files (or driven over pipes), and the stack itself: the local
// service, an enrolled `tq-agent run` connected to it, and its viewer address.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

// Enters a network namespace of its own with loopback plus one veth
// address (the agent gathers ICE candidates on non-loopback addresses only).
// Call before main(), while the process has one thread: a namespace is per
// thread and every child inherits it. Empty on success, else why not.
std::string enter_test_network_namespace();

std::string read_text(const std::filesystem::path& path);

// The rest of the first line of `text` that begins with `prefix`; empty when none.
std::string line_after(const std::string& text, const std::string& prefix);

// A program in its own process group with its output in a log file, or with
// pipes to its standard input and output (standard error still to the log).
class BackgroundProcess {
 public:
  BackgroundProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::filesystem::path log,
                    bool pipes = false);
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& log() const { return log_; }
  std::string output() const { return read_text(log_); }

  // Waits until the log holds `text`.
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout) const;
  bool write_line(const std::string& line);
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Closes its input, gives it `grace` to end, then ends its group.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  bool exited_within(std::chrono::milliseconds t);

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
};

// The local service and an agent enrolled with it and online, in `dir`
// (service.log, agent.log.txt). `agent_env` is added to the agent's (its
// enrollment's included).
class LocalAgentStack {
 public:
  // Empty on success, else what failed (with the logs).
  std::string start(const std::string& dir, std::map<std::string, std::string> agent_env = {});
  void stop();
  // Ends the agent at once (its whole group).
  void kill_agent();
  // Starts the agent again with the same folder and environment and waits
  // until the service has seen it come online once more. Empty on success.
  std::string restart_agent();

  BackgroundProcess& service() { return *service_; }
  BackgroundProcess& agent() { return *agent_; }
  const std::string& viewer_url() const { return viewer_url_; }
  const std::string& service_url() const { return service_url_; }

  static std::string service_binary();

 private:
  std::unique_ptr<BackgroundProcess> service_;
  std::unique_ptr<BackgroundProcess> agent_;
  std::string dir_;
  std::map<std::string, std::string> agent_env_;
  std::string service_url_;
  std::string viewer_url_;
};

}  // namespace kelvo::test
