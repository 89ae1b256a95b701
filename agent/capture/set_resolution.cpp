// set_display_resolution: the mode change itself belongs to the agent's own
// `setres` command, run as a child so a misbehaving driver call can never
// take the agent down.

#include <chrono>

#include "agent/capture/display_inventory.h"
#include "agent/log_targets.h"
#include "common/log.h"
#include "platform/process.h"

namespace kelvo::agent {
namespace {

// The child is expected to finish at once; a hung one is killed.
constexpr std::chrono::seconds kSetresWait{30};

}  // namespace

bool set_display_resolution_with(const std::filesystem::path& program, uint64_t display, uint32_t width,
                                 uint32_t height) {
  std::vector<std::string> args = {program.string(), "setres", std::to_string(display), std::to_string(width),
                                   std::to_string(height)};
  auto child = platform::ChildProcess::spawn(args);
  if (!child) {
    LOG_WARN(kCaptureLog, "setres subprocess failed to spawn: {}", child.error().message());
    return false;
  }
  auto waited = child->wait_for(kSetresWait);
  platform::ExitStatus status = waited ? *waited : child->kill_and_reap();
  if (status.success()) {
    LOG_INFO(kCaptureLog, "setres subprocess set display {} -> {}x{}", display, width, height);
    return true;
  }
  if (status.exited()) {
    LOG_WARN(kCaptureLog, "setres subprocess exited {}", fmt::format("exit status: {}", status.code));
  } else {
    LOG_WARN(kCaptureLog, "setres subprocess exited {}", fmt::format("signal: {}", status.signal));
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
