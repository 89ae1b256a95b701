// The network code in a process of its own: inside network namespaces this
// test makes (loopback only, or with veth adapters and routes it chooses, so
// nothing can leave the machine), and with the agent's real logger.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_igd/fake_igd.h"

extern char** environ;

namespace kelvo::agent {
namespace {

using ::testing::HasSubstr;

struct Run {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out, err;
};

// Starts argv with the environment minus the agent's switches (plus `extra`
// entries), collects both output streams and waits for the end.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("TQ_ICE_PORT=") && !entry.starts_with("TQ_NO_PORTMAP=")) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env_text) env.push_back(e.data());
  args.push_back(nullptr);
  env.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Run result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = rc == 0 ? 2 : 0;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

const std::string kChild = PORTMAP_NS_CHILD_PATH;

// unshare's options for a new network (and mount) namespace: as root it
// needs nothing more, otherwise a user namespace maps us to root in it.
std::vector<std::string> unshare_prefix() {
  std::vector<std::string> prefix = {"unshare", "-n", "-m"};
  if (::geteuid() != 0) prefix.push_back("-r");
  return prefix;
}

bool namespaces_available() {
  auto argv = unshare_prefix();
  argv.insert(argv.end(), {"sh", "-c", "ip link set lo up"});
  return run(argv).status == 0;
}

// Runs the child inside a fresh network namespace after `setup` (shell
// commands) built it. /sys is mounted anew so it shows this namespace's
// adapters.
Run in_namespace(const std::string& setup, const std::vector<std::string>& child_args) {
  auto argv = unshare_prefix();
  argv.insert(argv.end(), {"sh", "-c", "set -e; mount -t sysfs sysfs /sys; ip link set lo up; " + setup +
                                            "; exec \"$0\" \"$@\"",
                           kChild});
  argv.insert(argv.end(), child_args.begin(), child_args.end());
  return run(argv);
}

// One veth adapter with a link, a LAN address and a default route.
const std::string kLan =
    "ip link add v0 address 02:00:00:aa:bb:cc type veth peer name v1; ip link set v1 up; ip link set v0 up; "
    "ip addr add 10.9.0.2/24 dev v0; ip route add default via 10.9.0.1 metric 100";
// A second adapter with a worse default route.
const std::string kSecondLan =
    "ip link add w0 address 02:00:00:dd:ee:ff type veth peer name w1; ip link set w1 up; ip link set w0 up; "
    "ip addr add 10.8.0.2/24 dev w0; ip route add default via 10.8.0.1 metric 600";

class InNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "network namespaces are not available here";
  }
};

TEST_F(InNamespace, NetcheckWithLoopbackOnlyReportsNoMappingAndExitsZero) {
  auto result = in_namespace("true", {"netcheck"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Kelvo network check\n"
            "  udp/51820            available\n"
            "  router port mapping  no\n"
            "  reason               could not work out this machine's LAN address\n"
            "\n"
            "  Without a mapping this machine can still be reached whenever the other end\n"
            "  is on a friendly network \u2014 it is only the hard cases (both ends restricted)\n"
            "  that fall back to the relay.\n");
}

TEST_F(InNamespace, LanAddressProbeFollowsTheRoutes) {
  struct Case {
    const char* name;
    std::string setup;
    std::string expected;
  } cases[] = {
      {"loopback only", "true", "none\n"},
      {"default route", kLan, "10.9.0.2\n"},
      {"192.168.1.1 unreachable: the second target", kLan + "; ip route add unreachable 192.168.1.0/24",
       "10.9.0.2\n"},
      {"only a loopback address routed", "ip route add default dev lo", "none\n"},
  };
  for (const auto& c : cases) {
    auto result = in_namespace(c.setup, {"lan"});
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.expected) << c.name;
  }
}

TEST_F(InNamespace, NetworkIdentityNamesTheDefaultRouteAdapter) {
  struct Case {
    const char* name;
    std::string setup;
    std::string expected;
  } cases[] = {
      {"no default route", "true", R"({"lan":"","mac":""})"},
      {"one adapter", kLan, R"({"lan":"10.9.0","mac":"02:00:00:aa:bb:cc"})"},
      {"two: the lower metric", kLan + "; " + kSecondLan, R"({"lan":"10.9.0","mac":"02:00:00:aa:bb:cc"})"},
      {"two, the better one without a link", kLan + "; " + kSecondLan + "; ip link set v1 down",
       R"({"lan":"10.8.0","mac":"02:00:00:dd:ee:ff"})"},
  };
  for (const auto& c : cases) {
    auto result = in_namespace(c.setup, {"identity"});
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.expected + "\n") << c.name;
  }
}

TEST(NetcheckProcess, AnUnreachableGatewayLeavesOnlyTheReport) {
  // A loopback port where nothing listens, so the client's connect fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/rootDesc.xml";

  auto result = run({kChild, "netcheck-at", url, "192.168.1.23"});
  ::close(fd);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, HasSubstr("\n  reason               router discovery failed: could not read the device "
                                    "description at " + url + "\n"));
}

TEST(PortmapLogging, TheMapperWritesItsLinesThroughTheAgentLogger) {
  test::FakeIgd igd;
  auto mapped = run({kChild, "map", igd.root_url(), "192.168.1.23", "1000"});
  EXPECT_EQ(mapped.status, 0) << mapped.err;
  const std::string line = " INFO tq_agent::portmap: portmap: 203.0.113.7:51820 -> local :51820 (lease 7200s)\n";
  auto first = mapped.out.find(line);
  ASSERT_NE(first, std::string::npos) << mapped.out;
  EXPECT_NE(mapped.out.find(line, first + 1), std::string::npos) << "renewed after the pause:\n" << mapped.out;

  const size_t requests_before = igd.requests().size();
  auto disabled = run({kChild, "map", igd.root_url(), "192.168.1.23", "200"}, {"TQ_NO_PORTMAP="});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_THAT(disabled.out, HasSubstr(" INFO tq_agent::portmap: portmap: disabled by TQ_NO_PORTMAP\n"));
  EXPECT_EQ(std::count(disabled.out.begin(), disabled.out.end(), '\n'), 1) << "one line only:\n" << disabled.out;
  EXPECT_EQ(igd.requests().size(), requests_before);
}

}  // namespace
}  // namespace kelvo::agent
