#pragma once
// Shared pieces of the enrollment and remote-claim tests: a private agent
// home (data folder and per-user key folder) for the real tq-agent and for
// in-process calls, and a way to run a coroutine to its end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "tests/support/process/child_process.h"

namespace kelvo::test {

namespace fs = std::filesystem;

// Sets (or unsets, for nullopt) variables of this process and restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One user's agent home: APPDATA (the data folder is its "Kelvo") and the
// folder of the per-user protection key. The same variables are set in this
// process, so in-process calls see the files the child wrote.
class AgentHome {
 public:
  AgentHome() : root_(make_temp_dir("kelvo-enroll-")) { use_key_folder("data"); }
  ~AgentHome() { fs::remove_all(root_); }
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  // Switches to another user's protection key (a fresh folder).
  void use_key_folder(const std::string& name) {
    key_dir_ = root_ / name;
    env_.set("APPDATA", appdata().string());
    env_.set("XDG_DATA_HOME", key_dir_.string());
  }

  fs::path appdata() const { return root_ / "appdata"; }
  fs::path data_dir() const { return appdata() / "Kelvo"; }
  fs::path config_file() const { return data_dir() / "agent.json"; }
  fs::path claim_file() const { return data_dir() / "remote-claim.json"; }
  fs::path log_file() const { return data_dir() / "agent.log"; }

  // Runs the real tq-agent with the home's variables, a fixed host name and
  // none of the account variables unless `env` sets them.
  ChildResult run(std::vector<std::string> args, std::string stdin_text = {},
                  std::map<std::string, std::optional<std::string>> env = {}) const {
    args.insert(args.begin(), agent_binary());
    ChildOptions options;
    options.stdin_text = std::move(stdin_text);
    options.env = {{"APPDATA", appdata().string()},   {"XDG_DATA_HOME", key_dir_.string()},
                   {"COMPUTERNAME", std::nullopt},    {"HOSTNAME", "test-host"},
                   {"KELVO_SERVER", std::nullopt},    {"KELVO_EMAIL", std::nullopt},
                   {"KELVO_PASSWORD", std::nullopt},  {"KELVO_NAME", std::nullopt},
                   {"TQ_TEST_CA_FILE", std::nullopt}, {"TQ_LOG", std::nullopt}};
    for (auto& [name, value] : env) options.env[name] = value;
    return run_child(args, options);
  }

 private:
  fs::path root_;
  fs::path key_dir_;
  ScopedEnv env_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The lines of a command's standard output that are not log lines.
inline std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" tq_agent") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

template <class T>
T run_to_end(awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace kelvo::test
