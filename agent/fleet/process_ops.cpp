#include "agent/fleet/process_ops.h"

#include <signal.h>
#include <unistd.h>

#include <climits>

#include "agent/files/files_helpers.h"
#include "agent/fleet/fleet_args.h"
#include "common/unicode_space.h"
#include "platform/process.h"

namespace kelvo::agent::fleet {

nlohmann::json fleet_op_kill(const nlohmann::json& args) {
  auto pid = arg_count(args, "pid");
  if (!pid) return {{"error", "no pid"}};
  // Never the agent itself, never a group or "every process" (0, -1 ...).
  if (*pid < 1 || *pid > static_cast<uint64_t>(INT32_MAX) || static_cast<pid_t>(*pid) == ::getpid()) {
    return {{"ok", false}};
  }
  return {{"ok", ::kill(static_cast<pid_t>(*pid), SIGKILL) == 0}};
}

std::string lossy_output_text(std::string_view bytes, bool truncated) {
  std::string text = utf8_lossy(bytes);
  if (truncated) text += "\n\xE2\x80\xA6(truncated)";
  return text;
}

nlohmann::json fleet_op_exec(const nlohmann::json& args, const EffectLimits& limits) {
  const std::string raw = arg_text(args, "cmd").value_or("");
  const std::string cmd(trim_unicode_white_space(raw));
  if (cmd.empty()) return {{"error", "no command"}};
  uint64_t secs = limits.exec_default_secs;
  if (auto given = arg_count(args, "timeoutSecs")) secs = std::clamp<uint64_t>(*given, 1, limits.exec_max_secs);

  platform::RunOptions options;
  options.spawn.stdout_to = platform::ChildOutput::Capture;
  options.spawn.stderr_to = platform::ChildOutput::Capture;
  options.timeout = std::chrono::seconds(secs);
  options.capture_limit = limits.exec_output_cap;
  auto run = platform::run_process({"/bin/sh", "-c", cmd}, options);
  if (!run) return {{"error", "could not start: " + run.error().message()}};
  const int code = run->status.exited() ? run->status.code : 128 + run->status.signal;
  return {{"code", code},
          {"stderr", lossy_output_text(run->err, run->err_truncated)},
          {"stdout", lossy_output_text(run->out, run->out_truncated)}};
}

}  // namespace kelvo::agent::fleet
