#pragma once
// Shared pieces of the account tests: a keyring held in memory (with the
// failures a real one can have), a scratch folder, and the fake agent with
// its plan and its record of each start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credentials.h"
#include "tests/common/scratch.h"

namespace kelvo::app {

class MemoryCredentials final : public platform::CredentialStore {
 public:
  Result<void> store(std::string_view secret) override {
    std::lock_guard lock(mu);
    if (refuse) return Error(*refuse);
    value = std::string(secret);
    ++stores;
    return success();
  }
  Result<platform::StoredCredential> lookup() override {
    std::lock_guard lock(mu);
    if (absent) return Error("The name org.freedesktop.secrets was not provided by any .service files");
    if (locked) return platform::StoredCredential{std::nullopt, value.has_value()};
    return platform::StoredCredential{value, false};
  }
  Result<void> clear() override {
    std::lock_guard lock(mu);
    value.reset();
    ++clears;
    return success();
  }
  std::mutex mu;
  std::optional<std::string> value;
  std::optional<std::string> refuse;  // store fails with this text
  bool locked = false;                // lookups read nothing (and report a stored value locked)
  bool absent = false;                // lookups fail
  int stores = 0;
  int clears = 0;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string fake_agent_binary() {
  return std::string(KELVO_BINARY_DIR) + "/tests/support/fake_agent/fake-tq-agent";
}

// The fake agent's plan file and its start log, in a scratch folder; the
// variables are set in this process, so every child inherits them.
class FakeAgent {
 public:
  FakeAgent() {
    ::setenv("KELVO_FAKE_AGENT", plan_path().c_str(), 1);
    ::setenv("KELVO_FAKE_AGENT_LOG", log_path().c_str(), 1);
  }
  ~FakeAgent() {
    ::unsetenv("KELVO_FAKE_AGENT");
    ::unsetenv("KELVO_FAKE_AGENT_LOG");
  }
  void plan(const nlohmann::json& p) { std::ofstream(plan_path()) << p.dump(); }
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(log_path()));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::filesystem::path dir() const { return scratch_.path(); }

 private:
  std::filesystem::path plan_path() const { return scratch_.path() / "plan.json"; }
  std::filesystem::path log_path() const { return scratch_.path() / "starts.log"; }
  test_support::ScratchDir scratch_;
};

}  // namespace kelvo::app
