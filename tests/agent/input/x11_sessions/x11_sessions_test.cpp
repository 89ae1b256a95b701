// Many control sessions against the real agent on a real X server: the
// agent's X clients stay few, so the user's own programs can still connect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "tests/agent/program/session_e2e/e2e_support.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tq-agent this process started.
pid_t agent_pid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != "tq-agent") continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) return pid_t(std::stoi(name));
  }
  return -1;
}

// The socket inodes a process holds open.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

// The process's connected Unix stream sockets that have no address of
// their own: the client ends of its local connections, which for the agent
// are its X connections (it has no other local stream peers).
size_t local_client_sockets(pid_t pid) {
  std::set<unsigned long> mine = socket_inodes(pid);
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // header
  size_t count = 0;
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode [Path]
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, path;
    unsigned long inode = 0;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    // Type 0001 is SOCK_STREAM, state 03 connected.
    if (type == "0001" && state == "03" && path.empty() && mine.count(inode)) ++count;
  }
  return count;
}

// Whether a new X client gets in now.
bool new_client_connects(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XCloseDisplay(dpy);
  return true;
}

class X11Sessions : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    std::string why;
    xvfb_ = XvfbServer::start(1280, 720, &why);
    ASSERT_TRUE(xvfb_) << why;
  }
  void TearDown() override {
    SessionFixture::TearDown();
    xvfb_.reset();
  }
  std::unique_ptr<XvfbServer> xvfb_;
};

TEST_F(X11Sessions, HundredUnansweredControlSessionsHoldFewXConnections) {
  constexpr int kSessions = 100;
  const std::string display = xvfb_->display_name();
  start_agent({{"DISPLAY", display}});
  const pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);

  size_t most = 0;
  auto look = [&] {
    most = std::max(most, local_client_sockets(pid));
    EXPECT_TRUE(new_client_connects(display)) << "with " << most << " agent X connections";
  };
  for (int i = 0; i < kSessions; ++i) {
    const std::string session = "s" + std::to_string(i);
    incoming(session, {"view", "control", "unattended"});
    // An offer means the session's peer, channels and injector are up.
    ASSERT_TRUE(wait_offer(session, 30s)) << session << "\n" << agent_->output();
    if (i % 10 == 9) look();
  }
  look();
  for (int i = 0; i < kSessions; ++i) service_.send(0, {{"t", "peer-gone"}, {"session", "s" + std::to_string(i)}});
  ASSERT_TRUE(agent_->wait_contains("peer gone: s" + std::to_string(kSessions - 1), 30s)) << agent_->output();
  look();
  // A later session still gets its connection.
  incoming("after", {"view", "control", "unattended"});
  ASSERT_TRUE(wait_offer("after", 30s)) << agent_->output();
  look();

  std::cout << "agent X connections for " << kSessions << " control sessions: at most " << most << "\n";
  EXPECT_LE(most, 32u);
  EXPECT_TRUE(agent_->running());
}

}  // namespace
}  // namespace kelvo::test
