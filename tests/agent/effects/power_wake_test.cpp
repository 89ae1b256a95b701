// Power actions against stub loginctl/systemctl, power and update through
// the store with receipt lines, and wake-on-LAN inside a network namespace.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/fleet/power.h"
#include "agent/fleet/receipt.h"
#include "agent/fleet/wake.h"
#include "tests/agent/capture/log_capture.h"
#include "common/blocking.h"
#include "tests/common/scratch.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using namespace std::chrono_literals;

using test_support::slurp;

// Waits for a detached stub to have written `expected`.
bool wait_for_text(const fs::path& path, const std::string& expected) {
  for (int i = 0; i < 200; ++i) {
    if (slurp(path) == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The programs' calls so far, in any order (each action runs on its own).
std::multiset<std::string> calls(const fs::path& log) {
  std::multiset<std::string> lines;
  std::istringstream in(slurp(log));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

const std::multiset<std::string> kEachActionOnce = {"loginctl lock-session c7", "loginctl terminate-session c7",
                                                    "systemctl reboot", "systemctl poweroff"};

class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"loginctl", "systemctl"}) {
      std::ofstream(bin_ / name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log_.string() << "'\n";
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
  }
  // No action of this test is left in flight for the next one.
  void TearDown() override {
    std::ofstream(gate_) << "";
    EXPECT_TRUE(test::eventually([] { return power_actions_in_flight() == 0; }, 20s));
  }
  ScratchDir bin_, appdata_, home_;
  fs::path gate_ = bin_ / "gate";
  fs::path log_ = bin_ / "calls.log";
  ScopedEnv path_{"PATH", bin_.path().string()};
  ScopedEnv appdata_env_{"APPDATA", appdata_.path().string()};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv session_{"XDG_SESSION_ID", "c7"};
};

TEST_F(Power, ActionsRunTheirProgram) {
  for (const char* action : {"lock", "logout", "restart", "shutdown", "Lock", ""}) run_power_action(action);
  EXPECT_TRUE(test::eventually([this] { return calls(log_).size() >= 4; }));
  EXPECT_EQ(calls(log_), kEachActionOnce);
}

// This process's threads, and its children (running or not yet reaped).
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}
size_t child_count() {
  const std::string self = std::to_string(::getpid());
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = slurp(entry.path() / "stat");
    const auto end = stat.rfind(") ");
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string state, parent;
    if (fields >> state >> parent && parent == self) ++n;
  }
  return n;
}

// A viewer repeating "power" while the programs are slow (logind busy, a
// prompt open) holds one program per kind and no thread of its own; once
// one has ended its kind runs again (lock-on-disconnect included).
TEST_F(Power, RepeatsWhileAnActionRunsStartNothing) {
  for (const char* name : {"loginctl", "systemctl"}) {
    std::ofstream(bin_ / name) << "#!/bin/sh\n: > '" << (bin_ / "started.").string() << "'$$\n"
                               << "while [ ! -e '" << gate_.string() << "' ]; do sleep 0.02; done\n"
                               << "echo \"" << name << " $*\" >> '" << log_.string() << "'\n";
  }
  auto started = [this] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(bin_.path())) {
      n += entry.path().filename().string().starts_with("started.");
    }
    return n;
  };
  test_support::LogCapture log;
  (void)blocking_pool();  // its threads are there before the count
  const size_t threads_before = thread_count(), children_before = child_count();
  const char* kinds[] = {"lock", "logout", "restart", "shutdown"};
  for (int i = 0; i < 300; ++i) run_power_action(kinds[i % 4]);
  ASSERT_TRUE(test::eventually([&] { return started() >= 4; }, 20s));
  const size_t threads = thread_count() - threads_before, children = child_count() - children_before;
  std::cout << "300 power actions while each runs: " << threads << " more thread(s), " << children
            << " child process(es)\n";
  EXPECT_LE(threads, 1u) << "one waiter for every action";
  EXPECT_EQ(children, 4u) << "one program per kind";
  EXPECT_EQ(started(), 4u);
  EXPECT_EQ(power_actions_in_flight(), 4u);
  for (const char* kind : kinds) {
    const std::string dropped =
        fmt::format("power action '{}' is still under way: repeats are dropped until it ends", kind);
    EXPECT_EQ(log.count(dropped), 1u) << log.text();
  }

  std::ofstream(gate_) << "";
  ASSERT_TRUE(test::eventually([] { return power_actions_in_flight() == 0; }, 20s));
  EXPECT_EQ(calls(log_), kEachActionOnce);
  run_power_action("lock");
  EXPECT_TRUE(test::eventually([this] { return calls(log_).count("loginctl lock-session c7") == 2; }, 20s))
      << slurp(log_);
  ASSERT_TRUE(test::eventually([] { return power_actions_in_flight() == 0; }, 20s));
  EXPECT_EQ(child_count(), children_before);
}

TEST_F(Power, PowerRunsOnceAndWritesReceiptLines) {
  SessionTable sessions;
  sessions["0123456789abcdef"] = nullptr;
  receipt_begin("01234567");
  const json request = {{"action", "lock"}, {"idempotencyKey", "key-1"}, {"_idempotencyNamespace", ""}};
  EXPECT_EQ(power_side_effect(request, sessions, "lock"), json({{"ok", true}}));
  EXPECT_EQ(power_side_effect(request, sessions, "lock"), json({{"ok", true}}));
  EXPECT_TRUE(wait_for_text(log_, "loginctl lock-session c7\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slurp(log_), "loginctl lock-session c7\n") << "a repeat never runs again";

  json restart = request;
  restart["action"] = "restart";
  EXPECT_TRUE(power_side_effect(restart, sessions, "restart").contains("idempotencyConflict"));
  EXPECT_TRUE(power_side_effect({{"action", "lock"}}, sessions, "lock").contains("error"));
  EXPECT_TRUE(power_side_effect({{"action", "x\ny"}, {"idempotencyKey", "key-2"}}, sessions, "x\ny").value("ok", false));

  receipt_finish("01234567");
  const std::string text = slurp(home_ / "Kelvo \xE2\x80\x94 what happened on this Mac.txt");
  EXPECT_NE(text.find("  Used lock on this computer.\n  Used x y on this computer.\n"), std::string::npos) << text;
}

// loginctl as a desktop answers it: sessions of another user and of this user (a
// terminal one and a graphical one), and a lock or logout that is refused
// when REFUSE is set.
void desktop_loginctl(const fs::path& bin, const fs::path& log, const std::string& sessions) {
  const std::string uid = std::to_string(::geteuid());
  const std::string other = std::to_string(::geteuid() + 1);
  std::ofstream(bin / "loginctl") << "#!/bin/sh\n"
                                  << "echo \"loginctl $*\" >> '" << log.string() << "'\n"
                                  << "case \"$1\" in\n"
                                  << "list-sessions) printf '" << sessions << "' | /bin/sed 's/UID/" << uid << "/; s/OTHER/" << other << "/' ;;\n"
                                  << "show-session) case \"$2\" in\n"
                                  << "  3) printf 'Type=x11\\nDisplay=:1\\nState=active\\nActive=yes\\nClass=user\\n' ;;\n"
                                  << "  5) printf 'Type=tty\\nDisplay=\\nState=active\\nActive=yes\\nClass=user\\n' ;;\n"
                                  << "  6) printf 'Type=x11\\nDisplay=:0\\nState=closing\\nActive=no\\nClass=user\\n' ;;\n"
                                  << "  7) printf 'Type=wayland\\nDisplay=\\nState=online\\nActive=no\\nClass=user\\n' ;;\n"
                                  << "  8) printf 'Type=x11\\nDisplay=:0\\nState=active\\nActive=yes\\nClass=user\\n' ;;\n"
                                  << "  9) printf 'Type=x11\\nDisplay=:0\\nState=online\\nActive=yes\\nClass=greeter\\n' ;;\n"
                                  << "  10) printf 'Type=x11\\nDisplay=:7\\nState=online\\nActive=no\\nClass=user\\n' ;;\n"
                                  << "  esac ;;\n"
                                  << "*-session) if [ -n \"$REFUSE\" ]; then\n"
                                  << "  echo 'Failed to issue method call: Access denied' >&2; echo second-error-line >&2; exit 1; fi ;;\n"
                                  << "esac\n";
  fs::permissions(bin / "loginctl", fs::perms::owner_all);
}

TEST_F(Power, ARefusedActionIsLoggedWithStatusAndFirstErrorLine) {
  ScopedEnv refuse("REFUSE", "1");
  desktop_loginctl(bin_.path(), log_, "");
  std::ofstream(bin_ / "systemctl") << "#!/bin/sh\nkill -9 $$\n";
  test_support::LogCapture log;
  carry_out_power_action("lock");
  carry_out_power_action("logout");
  carry_out_power_action("restart");
  EXPECT_EQ(slurp(log_), "loginctl lock-session c7\nloginctl terminate-session c7\n");
  EXPECT_TRUE(log.contains(
      "power action 'lock' failed: loginctl exited with status 1: Failed to issue method call: Access denied"))
      << log.text();
  EXPECT_TRUE(log.contains("power action 'logout' failed: loginctl exited with status 1: Failed to issue method call"));
  EXPECT_TRUE(log.contains("power action 'restart' failed: systemctl was ended by signal 9")) << log.text();
  EXPECT_FALSE(log.contains("second-error-line"));
}

TEST_F(Power, WithoutASessionInTheEnvironmentTheUsersDesktopIsNamed) {
  ScopedEnv no_session("XDG_SESSION_ID", std::nullopt);
  ScopedEnv display("DISPLAY", ":7.0");
  struct Case {
    const char* listing;
    const char* lock_call;  // empty: nothing may run
  };
  const Case cases[] = {
      // another user's desktop, then this user's terminal, closing and active desktop sessions
      {"  3 OTHER them seat0 tty1\\n  5 UID me - pts/0\\n  6 UID me seat0 tty2\\n  8 UID me seat0 tty3\\n", "8"},
      // an inactive desktop only
      {"  5 UID me - pts/0\\n  7 UID me seat0 tty2 online no -\\n", "7"},
      // an active desktop wins over an inactive one listed first
      {"  7 UID me seat0 tty2\\n  8 UID me seat0 tty3\\n", "8"},
      // the desktop on the agent's own display wins over the active one, either way round
      {"  8 UID me seat0 tty3\\n  10 UID me seat0 tty4\\n", "10"},
      {"  10 UID me seat0 tty4\\n  8 UID me seat0 tty3\\n", "10"},
      // a greeter and a terminal are no desktop of the user's
      {"  9 UID me seat0 tty1\\n  5 UID me - pts/0\\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    fs::remove(log_);
    desktop_loginctl(bin_.path(), log_, c.listing);
    test_support::LogCapture log;
    carry_out_power_action("lock");
    std::istringstream calls(slurp(log_));
    std::vector<std::string> acted;
    for (std::string line; std::getline(calls, line);) {
      if (line.starts_with("loginctl lock-session")) acted.push_back(line);
    }
    if (*c.lock_call) {
      EXPECT_EQ(acted, std::vector<std::string>{std::string("loginctl lock-session ") + c.lock_call});
      EXPECT_FALSE(log.contains("power action 'lock'")) << log.text();
    } else {
      EXPECT_TRUE(acted.empty());
      EXPECT_TRUE(log.contains(fmt::format("power action 'lock' not run: no graphical login session of user {} was found",
                                           ::geteuid())))
          << log.text();
    }
  }
  // A loginctl that cannot list sessions is named in the warning.
  std::ofstream(bin_ / "loginctl") << "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n";
  test_support::LogCapture log;
  carry_out_power_action("logout");
  EXPECT_TRUE(log.contains("power action 'logout' not run: loginctl list-sessions failed: Failed to connect to bus"))
      << log.text();
}

TEST(WakePacket, MacForms) {
  const std::array<uint8_t, 6> mac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  for (const char* text : {"00:11:22:aa:BB:cc", "00-11-22-AA-BB-CC", "0011.22aa.bbcc", "001122aabbcc"}) {
    EXPECT_EQ(fleet::mac_hex_digits(text).size(), 12u) << text;
  }
  const auto packet = fleet::magic_packet(mac);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(0, std::memcmp(packet.data() + 6 + 6 * k, mac.data(), 6));
  for (const char* bad : {"00:11:22:aa:bb", "00:11:22:aa:bb:cc:dd", ""}) {
    EXPECT_EQ(fleet::fleet_op_wake({{"mac", bad}}), json({{"error", fmt::format("'{}' is not a MAC address", bad)}}));
  }
  EXPECT_EQ(fleet::fleet_op_wake(json::object()), json({{"error", "'' is not a MAC address"}}));
}

// Runs inside `unshare -rn` (see below): 10.9.8.7/24 alone on lo, the default
// route through lo, listeners on ports 9 and 7.
TEST(WakeNamespace, Inner) {
  if (!::getenv("KELVO_WAKE_INNER")) GTEST_SKIP() << "runs inside the namespace only";
  int listeners[2];
  const uint16_t ports[2] = {9, 7};
  for (int i = 0; i < 2; ++i) {
    listeners[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(ports[i]);
    ASSERT_EQ(::bind(listeners[i], reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << ports[i];
    timeval tv{1, 0};
    ::setsockopt(listeners[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  EXPECT_EQ(fleet::fleet_op_wake({{"mac", "00-11-22-AA-BB-CC"}}),
            json({{"from", "10.9.8.7"}, {"mac", "00-11-22-AA-BB-CC"}, {"sent", 4}}));
  const auto expected = fleet::magic_packet({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC});
  for (int fd : listeners) {
    for (int n = 0; n < 2; ++n) {
      uint8_t buffer[256];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_EQ(got, 102);
      EXPECT_EQ(0, std::memcmp(buffer, expected.data(), 102));
    }
    ::close(fd);
  }
}

TEST(WakeNamespace, BroadcastsStayInTheNamespace) {
  if (::system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no unprivileged network namespaces";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string command =
      "KELVO_WAKE_INNER=1 unshare -rn sh -c 'ip link set lo up && ip addr del 127.0.0.1/8 dev lo && ip addr add 10.9.8.7/24 dev lo && "
      "ip route add default dev lo && exec \"$0\" --gtest_filter=WakeNamespace.Inner' " +
      std::string(self) + " > /dev/null";
  EXPECT_EQ(::system(command.c_str()), 0);
}

}  // namespace
}  // namespace kelvo::agent
