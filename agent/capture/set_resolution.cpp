// set_display_resolution: the mode change itself belongs to the agent's own
// `setres` command, run as a child so a misbehaving driver call can never
// take the agent down.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "agent/capture/display_inventory.h"
#include "common/log.h"

extern char** environ;

namespace kelvo::agent {
namespace {

constexpr const char* kTarget = "tq_agent::capture";
// The child is expected to finish at once; a hung one is killed.
constexpr std::chrono::seconds kSetresWait{30};

}  // namespace

bool set_display_resolution_with(const std::filesystem::path& program, uint64_t display, uint32_t width,
                                 uint32_t height) {
  std::vector<std::string> args = {program.string(), "setres", std::to_string(display), std::to_string(width),
                                   std::to_string(height)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    LOG_WARN(kTarget, "setres subprocess failed to spawn: {}", std::strerror(rc));
    return false;
  }
  int status = 0;
  auto until = std::chrono::steady_clock::now() + kSetresWait;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      LOG_WARN(kTarget, "setres subprocess exited {}", "unknown status");
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    LOG_INFO(kTarget, "setres subprocess set display {} -> {}x{}", display, width, height);
    return true;
  }
  if (WIFEXITED(status)) {
    LOG_WARN(kTarget, "setres subprocess exited {}", fmt::format("exit status: {}", WEXITSTATUS(status)));
  } else {
    LOG_WARN(kTarget, "setres subprocess exited {}", fmt::format("signal: {}", WTERMSIG(status)));
  }
  return false;
}

bool set_display_resolution(uint64_t display, uint32_t width, uint32_t height) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return set_display_resolution_with(self, display, width, height);
}

}  // namespace kelvo::agent
