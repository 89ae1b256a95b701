// "exec" and "kill": caps, the time limit over a whole tree, no inherited
// standard input, exit codes, refused pids.

#include "agent/fleet/process_ops.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace kelvo::agent::fleet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Exec, OutputCapsAndMarker) {
  EffectLimits limits;
  limits.exec_output_cap = 1000;
  const std::string marker = "\n\xE2\x80\xA6(truncated)";
  auto exact = fleet_op_exec({{"cmd", "head -c 1000 /dev/zero | tr '\\0' a"}}, limits);
  EXPECT_EQ(exact["stdout"], std::string(1000, 'a'));
  auto over = fleet_op_exec({{"cmd", "head -c 1001 /dev/zero | tr '\\0' a; head -c 5000 /dev/zero | tr '\\0' b >&2"}},
                            limits);
  EXPECT_EQ(over["stdout"], std::string(1000, 'a') + marker);
  EXPECT_EQ(over["stderr"], std::string(1000, 'b') + marker) << "each stream capped on its own";
  EXPECT_EQ(over["code"], 0);
  auto bad = fleet_op_exec({{"cmd", "printf 'a\\377b'"}});
  EXPECT_EQ(bad["stdout"], "a\xEF\xBF\xBD" "b");
}

TEST(Exec, CommandTextAndCodes) {
  EXPECT_EQ(fleet_op_exec({{"cmd", " \n\t "}}), json({{"error", "no command"}}));
  EXPECT_EQ(fleet_op_exec(json::object()), json({{"error", "no command"}}));
  EXPECT_EQ(fleet_op_exec({{"cmd", "  echo hi  "}})["stdout"], "hi\n");
  EXPECT_EQ(fleet_op_exec({{"cmd", "exit 3"}})["code"], 3);
  EXPECT_EQ(fleet_op_exec({{"cmd", "kill -TERM $$"}})["code"], 128 + SIGTERM) << "a signal is never exit code 0";
}

TEST(Exec, StandardInputIsNotInherited) {
  const auto started = std::chrono::steady_clock::now();
  auto value = fleet_op_exec({{"cmd", "cat; echo done"}, {"timeoutSecs", 5}});
  EXPECT_EQ(value["stdout"], "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Exec, TimeLimitKillsTheWholeTree) {
  // The grandchild writes its pid, then both sleep past the one-second limit.
  auto value = fleet_op_exec({{"cmd", "sh -c 'echo $$; exec sleep 30' & sleep 30"}, {"timeoutSecs", 0}});
  EXPECT_EQ(value["code"], 137);
  const pid_t grandchild = std::stoi(value["stdout"].get<std::string>());
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // Gone, or a zombie waiting for whoever adopted it.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the grandchild died with its group";
}

TEST(Kill, RefusesWhatIsNotAProcessOfOurs) {
  EXPECT_EQ(fleet_op_kill(json::object()), json({{"error", "no pid"}}));
  for (const json& pid : {json(-1), json("1234"), json(12.5)}) {
    EXPECT_EQ(fleet_op_kill({{"pid", pid}}), json({{"error", "no pid"}})) << pid;
  }
  for (const json& pid : {json(0), json(uint64_t(1) << 31), json(::getpid())}) {
    EXPECT_EQ(fleet_op_kill({{"pid", pid}}), json({{"ok", false}})) << pid;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  EXPECT_EQ(fleet_op_kill({{"pid", child}}), json({{"ok", true}}));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace kelvo::agent::fleet
