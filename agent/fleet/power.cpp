#include "agent/fleet/power.h"

#include <system_error>
#include <thread>

#include "agent/fleet/desktop_session.h"
#include "agent/fleet/idempotency.h"
#include "agent/fleet/receipt.h"
#include "agent/webrtc_peer/peer_params.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "platform/process.h"

namespace kelvo::agent {
namespace {

// Outside text goes into log lines and the user's file: no control characters.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

bool needs_session(std::string_view action) { return action == "lock" || action == "logout"; }

}  // namespace

std::optional<std::vector<std::string>> power_action_command(std::string_view action) {
  if (action == "lock") return std::vector<std::string>{"loginctl", "lock-session"};
  if (action == "logout") return std::vector<std::string>{"loginctl", "terminate-session"};
  if (action == "restart") return std::vector<std::string>{"systemctl", "reboot"};
  if (action == "shutdown") return std::vector<std::string>{"systemctl", "poweroff"};
  return std::nullopt;
}

void carry_out_power_action(std::string_view action, const PowerTimings& timings) {
  const std::string shown = printable(clip_wire_text(action));
  auto argv = power_action_command(action);
  if (!argv) {
    LOG_WARN("tq_agent::power", "power action '{}' unsupported or failed to spawn", shown);
    return;
  }
  if (needs_session(action)) {
    // Without an id loginctl acts on the caller's own session, which an agent
    // started outside the desktop does not have: name the desktop's.
    auto session = desktop_session_id(timings.session_lookup);
    if (!session) {
      LOG_WARN("tq_agent::power", "power action '{}' not run: {}", shown, session.error().message());
      return;
    }
    argv->push_back(*session);
  }
  platform::RunOptions options;
  options.spawn.stdout_to = platform::ChildOutput::Discard;
  options.spawn.stderr_to = platform::ChildOutput::Capture;
  options.timeout = timings.program_wait;
  options.capture_limit = 4096;
  auto run = platform::run_process(*argv, options);
  if (!run) {
    LOG_WARN("tq_agent::power", "power action '{}' unsupported or failed to spawn", shown);
    return;
  }
  if (run->status.success()) return;
  std::string how;
  if (run->timed_out) {
    how = fmt::format("did not finish within {}s and was stopped",
                      std::chrono::duration_cast<std::chrono::seconds>(timings.program_wait).count());
  } else if (!run->status.exited()) {
    how = fmt::format("was ended by signal {}", run->status.signal);
  } else {
    how = fmt::format("exited with status {}", run->status.code);
  }
  const std::string said = printable(first_error_line(run->err));
  LOG_WARN("tq_agent::power", "power action '{}' failed: {} {}{}{}", shown, (*argv)[0], how, said.empty() ? "" : ": ",
           said);
}

void run_power_action(std::string_view action) {
  const std::string shown = printable(clip_wire_text(action));
  LOG_INFO("tq_agent::power", "power action: {}", shown);
  if (!power_action_command(action)) {
    LOG_WARN("tq_agent::power", "power action '{}' unsupported or failed to spawn", shown);
    return;
  }
  // The caller never waits; a waiter of its own sees the program's end and
  // reports a refusal, which would otherwise pass without a trace.
  try {
    std::thread([action = std::string(action)] { carry_out_power_action(action); }).detach();
  } catch (const std::system_error&) {
    LOG_WARN("tq_agent::power", "power action '{}' unsupported or failed to spawn", shown);
  }
}

nlohmann::json power_side_effect(const nlohmann::json& request, const SessionTable& sessions,
                                 const std::string& action) {
  return fleet::run_idempotent("power", request, [&] {
    const std::string line = "Used " + printable(action) + " on this computer.";
    for (const auto& [id, session] : sessions) receipt_append(session_short_id(id), line);
    run_power_action(action);
    return nlohmann::json{{"ok", true}};
  });
}

nlohmann::json update_side_effect(const nlohmann::json& request) {
  return fleet::run_idempotent("update", request, [] {
    LOG_INFO("tq_agent", "remote update requested \xE2\x80\x94 asking the app to install it");
    log::write_stdout_line("TQ_UPDATE_NOW");
    return nlohmann::json{{"ok", true}};
  });
}

}  // namespace kelvo::agent
