// Operations that change the computer, through the real agent: "power" and
// "update" from the service double (stub loginctl and systemctl first on
// PATH, never the real ones), and `tq-agent fleet clip` under Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/process/child_process.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EffectsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = make_agent_appdata(enrolled_agent_config(service_.ws_url()));
    home_ = make_temp_dir();
    bin_ = make_temp_dir();
    for (const char* name : {"loginctl", "systemctl"}) {
      const fs::path stub = fs::path(bin_) / name;
      // loginctl also lists this user's desktop session (without
      // XDG_SESSION_ID the agent looks it up); only actions are recorded.
      std::ofstream(stub) << "#!/bin/sh\ncase \"$1\" in\n"
                          << "list-sessions) echo '  4 " << ::geteuid() << " me seat0 tty2' ;;\n"
                          << "show-session) printf 'Type=x11\\nDisplay=:0\\nState=active\\nActive=yes\\nClass=user\\n' ;;\n"
                          << "*) echo \"" << name << " $*\" >> '" << bin_ << "/calls.log' ;;\nesac\n";
      fs::permissions(stub, fs::perms::owner_all);
    }
  }
  void TearDown() override {
    for (const auto& dir : {appdata_, home_, bin_}) fs::remove_all(dir);
  }

  ChildOptions options() const {
    ChildOptions o;
    o.env["APPDATA"] = appdata_;
    o.env["HOME"] = home_;
    o.env["USERPROFILE"] = std::nullopt;
    o.env["XDG_SESSION_ID"] = std::nullopt;
    o.env["TQ_NO_PORTMAP"] = "1";
    o.env["PATH"] = bin_ + ":/usr/bin:/bin";
    o.timeout = 30s;
    return o;
  }

  ServiceDouble service_;
  std::string appdata_, home_, bin_;
};

TEST_F(EffectsAgent, PowerAndUpdateRunOncePerKey) {
  pid_t parent = fork();
  if (parent == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ChildOptions o = options();
  o.env["DISPLAY"] = std::nullopt;
  o.env["TQ_PARENT_PID"] = std::to_string(parent);
  auto agent = std::async(std::launch::async, [o] { return run_child({agent_binary(), "run"}, o); });
  ASSERT_TRUE(service_.wait_message(0, 0, 10s));

  const json lock = {{"t", "power"}, {"action", "lock"}, {"idempotencyKey", "p1"}};
  service_.send(0, lock);
  service_.send(0, lock);
  service_.send(0, {{"t", "power"}, {"action", "restart"}, {"idempotencyKey", "p1"}});  // conflict: nothing runs
  service_.send(0, {{"t", "power"}, {"action", "restart"}, {"idempotencyKey", "p2"}});
  service_.send(0, {{"t", "power"}, {"action", "shutdown"}});  // no key: refused
  service_.send(0, {{"t", "update"}, {"idempotencyKey", "u1"}});
  service_.send(0, {{"t", "update"}, {"idempotencyKey", "u1"}});
  // Messages are handled in order: once this answers, all of the above ran.
  service_.send(0, {{"t", "rpc"}, {"id", "last"}, {"op", "stats"}});
  ASSERT_TRUE(service_.wait(
      [](const Records& records) {
        for (const auto& frame : records.agent_texts(0)) {
          if (frame.payload.find("\"rpc-result\"") != std::string::npos) return true;
        }
        return false;
      },
      20s));
  const fs::path calls = fs::path(bin_) / "calls.log";
  for (int i = 0; i < 200 && count(slurp(calls), "\n") < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  const std::string ran = slurp(calls);
  EXPECT_EQ(count(ran, "loginctl lock-session 4\n"), 1u) << ran;
  EXPECT_EQ(count(ran, "systemctl reboot\n"), 1u) << ran;
  EXPECT_EQ(count(ran, "\n"), 2u) << ran;

  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  auto r = agent.get();
  EXPECT_EQ(count(r.out, "TQ_UPDATE_NOW\n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, "power action refused: idempotencyKey is required for remote side effects"), 1u) << r.out;
  EXPECT_TRUE(service_.records().wire_violations.empty());
}

TEST_F(EffectsAgent, ClipOutlivesTheFleetCommand) {
  std::string why;
  auto xvfb = XvfbServer::start(640, 480, &why);
  if (!xvfb) GTEST_SKIP() << why;
  ChildOptions o = options();
  o.env["DISPLAY"] = xvfb->display_name();
  auto r = run_child({agent_binary(), "fleet", "clip", R"({"text":"x","idempotencyKey":"c1"})"}, o);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(json::parse(r.out), json({{"chars", 1}, {"ok", true}}));

  ChildOptions read;
  read.env["DISPLAY"] = xvfb->display_name();
  read.timeout = 5s;
  auto pasted = run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, read);
  EXPECT_EQ(pasted.out, "x") << pasted.err;
  // The owner goes once the display does.
}

}  // namespace
}  // namespace kelvo::test
