#include "tests/support/process/local_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process/child_process.h"

namespace kelvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string enter_test_network_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed (the test runs as root)";
  // Fixed commands, no outside input.
  if (std::system("ip link set lo up") != 0) return "ip link set lo up failed";
  if (std::system("ip link add kelvo-vw0 type veth peer name kelvo-vw1") != 0) return "veth pair not created";
  if (std::system("ip addr add 10.78.0.1/24 dev kelvo-vw0 && ip link set kelvo-vw0 up && ip link set kelvo-vw1 up") != 0)
    return "veth address not set";
  return {};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string line_after(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                                     fs::path log, bool pipes)
    : log_(std::move(log)) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(pipes ? in[0] : null, STDIN_FILENO);
    dup2(pipes ? out[1] : fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipes) {
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
}

bool BackgroundProcess::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool BackgroundProcess::write_line(const std::string& line) {
  std::string buf = line + "\n";
  for (size_t off = 0; off < buf.size();) {
    ssize_t n = write(stdin_, buf.data() + off, buf.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, size_t(n));
  }
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) {
    if (!exited_within(grace)) {
      kill(-pid_, SIGTERM);
      if (!exited_within(2000ms)) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    kill(-pid_, SIGKILL);  // whatever it started
    pid_ = -1;
  }
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

bool BackgroundProcess::exited_within(std::chrono::milliseconds t) {
  auto until = std::chrono::steady_clock::now() + t;
  do {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::string LocalAgentStack::service_binary() {
  return std::string(KELVO_TEST_BINARY_DIR) + "/tools/local_service/kelvo-local-service";
}

std::string LocalAgentStack::start(const std::string& dir, std::map<std::string, std::string> agent_env) {
  if (!fs::exists(agent_binary())) return "tq-agent is not built";
  if (!fs::exists(service_binary())) return "kelvo-local-service is not built";
  const std::string password = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
  service_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{service_binary()},
                                                 std::map<std::string, std::string>{{"KELVO_LOCAL_PASSWORD", password}},
                                                 fs::path(dir) / "service.log");
  if (!service_->wait_output("viewer http", 10s)) return "the service did not start: " + service_->output();
  const std::string out = service_->output();
  service_url_ = line_after(out, "service ");
  viewer_url_ = line_after(out, "viewer ");
  if (service_url_.empty() || viewer_url_.empty()) return "the service named no addresses: " + out;

  // The agent's own environment (HOME, XDG_DATA_HOME) for the enrollment
  // too: the key that protects agent.json must be the one `run` finds.
  ChildOptions enroll;
  for (const auto& [name, value] : agent_env) enroll.env[name] = value;
  enroll.env["APPDATA"] = dir;
  enroll.stdin_text = password + "\n";
  ChildResult r = run_child({agent_binary(), "enroll", "--server", service_url_, "--email", "e2e@localhost", "--name",
                             "E2E PC", "--password-stdin"},
                            enroll);
  if (!r.exited() || r.exit_code != 0) return "enroll failed: " + r.out + r.err;

  agent_env["APPDATA"] = dir;
  agent_env.try_emplace("TQ_NO_PORTMAP", "1");
  agent_env.try_emplace("NO_COLOR", "1");
  dir_ = dir;
  agent_env_ = std::move(agent_env);
  return restart_agent();
}

namespace {

int online_count(const std::string& log) {
  int n = 0;
  for (auto at = log.find("agent online: E2E PC"); at != std::string::npos; at = log.find("agent online: E2E PC", at + 1))
    ++n;
  return n;
}

}  // namespace

void LocalAgentStack::kill_agent() {
  if (agent_ && agent_->pid() > 0) ::kill(-agent_->pid(), SIGKILL);
  agent_.reset();
}

std::string LocalAgentStack::restart_agent() {
  kill_agent();
  const int before = online_count(service_->output());
  agent_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{agent_binary(), "run"}, agent_env_,
                                               fs::path(dir_) / "agent.log.txt");
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (online_count(service_->output()) > before) return {};
    std::this_thread::sleep_for(100ms);
  }
  return "the agent did not come online: " + service_->output() + agent_->output();
}

void LocalAgentStack::stop() {
  agent_.reset();
  service_.reset();
}

}  // namespace kelvo::test
