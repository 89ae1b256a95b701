// Remote operations through the real agent: "rpc" messages from the service
// double to `tq-agent run`, and the `tq-agent fleet` command.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "tests/support/process/child_process.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class FleetAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = make_agent_appdata(enrolled_agent_config(service_.ws_url()));
    home_ = make_temp_dir();
    bin_ = make_temp_dir();
    std::ofstream(fs::path(home_) / "notes.txt") << "hello";
    fs::create_directory(fs::path(home_) / "sub");
    const fs::path stub = fs::path(bin_) / "lpstat";
    std::ofstream(stub) << "#!/bin/sh\n[ \"$1\" = -e ] && echo Office\n[ \"$1\" = -d ] && "
                           "echo 'system default destination: Office'\nexit 0\n";
    fs::permissions(stub, fs::perms::owner_all);
  }
  void TearDown() override {
    for (const auto& dir : {appdata_, home_, bin_}) fs::remove_all(dir);
  }

  ChildOptions options() const {
    ChildOptions o;
    o.env["APPDATA"] = appdata_;
    o.env["HOME"] = home_;
    o.env["USERPROFILE"] = std::nullopt;
    o.env["TQ_NO_PORTMAP"] = "1";
    o.env["DISPLAY"] = std::nullopt;
    o.env["PATH"] = bin_ + ":/usr/bin:/bin";
    o.timeout = 30s;
    return o;
  }

  ServiceDouble service_;
  std::string appdata_, home_, bin_;
};

TEST_F(FleetAgent, RpcAnswersEveryReadOnlyOperation) {
  // A stand-in parent whose end stops the agent.
  pid_t parent = fork();
  if (parent == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ChildOptions o = options();
  o.env["TQ_PARENT_PID"] = std::to_string(parent);
  auto agent = std::async(std::launch::async, [o] { return run_child({agent_binary(), "run"}, o); });
  ASSERT_TRUE(service_.wait_message(0, 0, 10s));

  const std::vector<json> requests = {
      {{"t", "rpc"}, {"id", "ls"}, {"op", "ls"}, {"args", {{"path", home_}}}},
      {{"t", "rpc"}, {"id", "ls-no-args"}, {"op", "ls"}},
      {{"t", "rpc"}, {"id", "ls-array"}, {"op", "ls"}, {"args", json::array()}},
      {{"t", "rpc"}, {"id", "read"}, {"op", "read"}, {"args", {{"path", home_ + "/notes.txt"}}}},
      {{"t", "rpc"}, {"id", "search"}, {"op", "search"}, {"args", {{"q", "NOTES"}}}},
      {{"t", "rpc"}, {"id", "stats"}, {"op", "stats"}, {"args", json::object()}},
      {{"t", "rpc"}, {"id", "ps"}, {"op", "ps"}},
      {{"t", "rpc"}, {"id", "printers"}, {"op", "printers"}},
      {{"t", "rpc"}, {"id", "peek"}, {"op", "peek"}},
      {{"t", "rpc"}, {"id", "upper"}, {"op", "LS"}},
      {{"t", "rpc"}, {"id", "no-op"}},
      {{"t", "rpc"}, {"id", "exec"}, {"op", "exec"}, {"args", {{"idempotencyKey", "k"}, {"cmd", "true"}}}},
  };
  for (const auto& r : requests) service_.send(0, r);

  std::map<std::string, json> results;
  ASSERT_TRUE(service_.wait(
      [&](const Records& records) {
        results.clear();
        for (const auto& frame : records.agent_texts(0)) {
          auto message = json::parse(frame.payload, nullptr, false);
          if (message.value("t", "") == "rpc-result") results[message["id"]] = message;
        }
        return results.size() == requests.size();
      },
      20s))
      << results.size();

  auto ok = [&](const std::string& id) { return results[id]["ok"].get<bool>(); };
  auto data = [&](const std::string& id) { return results[id]["data"]; };
  EXPECT_TRUE(ok("ls"));
  ASSERT_EQ(data("ls")["items"].size(), 2u);
  EXPECT_EQ(data("ls")["items"][0]["name"], "sub");
  EXPECT_EQ(data("ls")["path"], home_);
  EXPECT_EQ(data("ls-no-args")["path"], home_) << "no args: the home folder";
  EXPECT_EQ(data("ls-array")["path"], home_);
  EXPECT_EQ(data("read"), json({{"b64", "aGVsbG8="}, {"name", "notes.txt"}, {"size", 5}}));
  ASSERT_EQ(data("search")["hits"].size(), 1u);
  EXPECT_EQ(data("search")["hits"][0]["path"], home_ + "/notes.txt");
  EXPECT_TRUE(ok("stats"));
  EXPECT_EQ(data("stats")["host"], "Test PC");
  EXPECT_FALSE(data("ps")["procs"].empty());
  EXPECT_EQ(data("printers"), json::parse(R"({"printers":[{"default":true,"description":"Office","name":"Office"}]})"));
  EXPECT_FALSE(ok("peek"));
  EXPECT_EQ(data("peek"), json({{"error", "peek isn't supported on this platform yet"}}));
  EXPECT_FALSE(ok("upper"));
  EXPECT_EQ(data("upper"), json({{"error", "unknown op 'LS'"}}));
  EXPECT_FALSE(ok("no-op"));
  EXPECT_EQ(data("no-op"), json({{"error", "unknown op ''"}}));
  EXPECT_TRUE(ok("exec"));
  EXPECT_EQ(data("exec"), json({{"code", 0}, {"stderr", ""}, {"stdout", ""}}));
  EXPECT_TRUE(service_.records().wire_violations.empty());

  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  auto r = agent.get();
  EXPECT_NE(r.out.find("rpc ls done in "), std::string::npos) << r.out;
}

TEST_F(FleetAgent, FleetCommand) {
  const std::regex elapsed(R"(\(\d+ ms\)\n)");

  auto r = run_child({agent_binary(), "fleet"}, options());
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  auto stats = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(stats.is_object()) << r.out;
  EXPECT_EQ(stats["host"], "Test PC");
  EXPECT_TRUE(stats.contains("uptimeSecs"));
  EXPECT_NE(r.out.find("\n  \"battery\": "), std::string::npos) << "indented, two spaces";
  EXPECT_TRUE(r.out.ends_with("}\n"));
  EXPECT_TRUE(std::regex_match(r.err, elapsed)) << r.err;

  r = run_child({agent_binary(), "fleet", "ls", R"({"path":"/tmp"})"}, options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(json::parse(r.out)["path"], "/tmp");

  r = run_child({agent_binary(), "fleet", "ls", "not-json"}, options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(json::parse(r.out)["path"], home_);
  EXPECT_TRUE(std::regex_match(r.err, elapsed)) << r.err;

  r = run_child({agent_binary(), "fleet", "nope"}, options());
  EXPECT_EQ(r.exit_code, 0) << "successful whatever the value";
  EXPECT_EQ(json::parse(r.out), json({{"error", "unknown op 'nope'"}}));
}

}  // namespace
}  // namespace kelvo::test
