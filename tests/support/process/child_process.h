#pragma once
// Runs a program as a child process for end-to-end tests: arguments as a
// vector (never a shell string), environment changes on top of the test's
// own environment, optional standard input, a time limit, and the captured
// output and exit status.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

struct ChildResult {
  std::string out;
  std::string err;
  int exit_code = -1;   // valid when exited
  int signal = 0;       // the signal that ended it, 0 when it exited
  bool timed_out = false;
  bool exited() const { return signal == 0 && !timed_out; }
};

struct ChildOptions {
  // Value set to nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  bool close_stdout_early = false;  // stdout is a pipe whose reader is already gone
  std::chrono::milliseconds timeout{20000};
  std::optional<std::string> cwd;
};

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The built tq-agent next to the tests.
std::string agent_binary();

// A fresh private folder under the system temp folder, removed by the caller.
std::string make_temp_dir(const std::string& prefix = "kelvo-test-");

// A fresh APPDATA folder for the agent holding Kelvo/agent.json with
// `config`; removed by the caller.
std::string make_agent_appdata(const std::string& config);

// An enrolled agent's config: device "dev-1", key "k-secret", name
// "Test PC", signaling at `signaling_url`.
std::string enrolled_agent_config(const std::string& signaling_url);

}  // namespace kelvo::test
